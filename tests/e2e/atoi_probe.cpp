// Prints what this runtime's atoi gives for its first argument: the value a
// producer built with the same runtime takes from the same text.
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    printf("%d\n", atoi(argv[1]));
    return 0;
}

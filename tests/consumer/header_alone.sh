#!/usr/bin/env bash
# tests/consumer/header_alone.c compiled as C11 and as C++17, with and without the
# deprecated names (DESKRING_NO_DEPRECATED), by each compiler given
# (-Wall -Wextra -Werror -pedantic, include/ alone on the include path) and run
# against the shared library.
#   header_alone.sh SRC_DIR LIBRARY_DIR OUT_DIR COMPILER...
set -u
srcdir=$1 libdir=$2 out=$3
shift 3
failures=0
for cc in "$@"; do
  for lang in c11 c++17 c11-no-deprecated c++17-no-deprecated; do
    case $lang in
      c11) flags=(-x c -std=c11) ;;
      c++17) flags=(-x c++ -std=c++17) ;;
      c11-no-deprecated) flags=(-x c -std=c11 -DDESKRING_NO_DEPRECATED) ;;
      c++17-no-deprecated) flags=(-x c++ -std=c++17 -DDESKRING_NO_DEPRECATED) ;;
    esac
    bin="$out/header_alone_$(basename "$cc")_$lang"
    if "$cc" "${flags[@]}" -Wall -Wextra -Werror -pedantic -I"$srcdir/include" "$srcdir/tests/consumer/header_alone.c" \
         -x none -L"$libdir" -ldeskring_consumer -Wl,-rpath,"$libdir" -o "$bin" 2>"$bin.err" && "$bin"; then
      echo "ok: $cc $lang"
    else
      echo "FAIL: $cc $lang: $(cat "$bin.err")"
      failures=$((failures + 1))
    fi
  done
done
[ $# -gt 0 ] && [ $failures = 0 ]

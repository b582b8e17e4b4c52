deskring_test(consumer_tests consumer_test.cpp)
deskring_test(deskring_c_tests deskring_c_test.cpp)
# The example C program through the C interface against a live producer,
# natively (the native build's deskring-read-frame) and under Wine (the DLL).
deskring_script_test(consumer_c_e2e consumer_c_e2e.sh)

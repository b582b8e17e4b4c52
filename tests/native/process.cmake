# The Linux process accessor and discovery, against forked processes.
deskring_native_test(process_linux_tests process_linux_test.cpp)

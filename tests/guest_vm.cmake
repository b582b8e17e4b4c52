# A real virtual machine: QEMU boots Debian's kernel with its RAM in a file,
# the producer runs under Wine inside, the host reads the frames from the
# file (tools/guest-vm.sh; about 1.5 to 2 minutes under TCG). The guest uses a
# copy of this build's Wine prefix, taken while no other test changes it;
# the machine itself needs neither the host's display nor its prefix.
add_test(NAME guest_vm_prepare
  COMMAND bash ${CMAKE_SOURCE_DIR}/tools/guest-vm.sh --prepare ${CMAKE_BINARY_DIR} ${DESKRING_NATIVE_BUILD})
set_tests_properties(guest_vm_prepare PROPERTIES TIMEOUT 300 RESOURCE_LOCK wine_desktop FIXTURES_SETUP guest_vm)
add_test(NAME guest_vm
  COMMAND bash ${CMAKE_SOURCE_DIR}/tools/guest-vm.sh ${CMAKE_BINARY_DIR} ${DESKRING_NATIVE_BUILD})
set_tests_properties(guest_vm PROPERTIES TIMEOUT 600 FIXTURES_REQUIRED guest_vm)

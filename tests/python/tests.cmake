# python/: the package's pytest tests (python/tests/) against a live producer
# under Wine, read natively through the Linux consumer library of the native
# build.
if(WIN32)
  deskring_script_test(python_tests python_e2e.sh)
endif()

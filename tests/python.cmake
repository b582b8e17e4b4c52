# The Python package (python/): its pytest tests against a live producer under
# Wine, read natively through the Linux consumer library of the native build.
deskring_script_test(python_tests python_e2e.sh)

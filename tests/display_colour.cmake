# The display configuration's advanced colour and SDR white level, and gdi's
# line on an HDR desktop, against a scripted configuration.
deskring_test(display_colour_tests display_colour_test.cpp)

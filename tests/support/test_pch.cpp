// Builds the test programs' shared precompiled header (zubo_test_pch, cmake/zubo.cmake).

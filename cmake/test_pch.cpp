// The translation unit that builds the test programs' precompiled header
// (see fenwox_test_program in fenwox.cmake); it has no code of its own.

# Tests of the registry store and the setup program.

// Tests of the compound-file engine.

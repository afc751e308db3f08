"""The local cloud: a test and demo double of the Zembra cloud services that tolvex talks to."""

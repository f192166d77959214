// Script of the fenwox-client UI.

// JSON layer: to be written.

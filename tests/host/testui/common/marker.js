.pragma library
var name = "testui"

namespace korvex::testing {}

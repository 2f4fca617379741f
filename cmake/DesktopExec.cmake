# murmelo_desktop_exec_program(OUT PATH): PATH as the program of a desktop entry's Exec, quoted so
# that a launcher starts it whatever the path holds (a blank, a quote, a dollar sign). Inside
# the quotes a backslash, a quote, a dollar sign and a backquote take a backslash; the key
# file's own escape then doubles every backslash; a percent sign is doubled, as field codes are.
function(murmelo_desktop_exec_program out path)
  string(REPLACE "\\" "\\\\" _quoted "${path}")
  string(REPLACE "\"" "\\\"" _quoted "${_quoted}")
  string(REPLACE "$" "\\$" _quoted "${_quoted}")
  string(REPLACE "`" "\\`" _quoted "${_quoted}")
  string(REPLACE "\\" "\\\\" _quoted "${_quoted}")
  string(REPLACE "%" "%%" _quoted "${_quoted}")
  set(${out} "\"${_quoted}\"" PARENT_SCOPE)
endfunction()

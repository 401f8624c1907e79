# Helpers of the scripts (run with `cmake -P`) that compile files into the program byte for byte.

# Appends to the variable named BODY_VAR a definition `static const unsigned char NAME[]` holding
# FILE's bytes (and one 0 after them), and sets the variable named SIZE_VAR to their count. The
# names must not be those of the parameters.
function(quilm_embed_bytes file name body_var size_var)
  file(READ ${file} hex HEX)
  string(LENGTH "${hex}" hexlen)
  math(EXPR count "${hexlen} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  set(${body_var} "${${body_var}}static const unsigned char ${name}[] = {${bytes}0};\n" PARENT_SCOPE)
  set(${size_var} ${count} PARENT_SCOPE)
endfunction()

# Writes TEXT to OUT, leaving OUT untouched (and what depends on it unbuilt) when it already holds it.
function(quilm_write_generated out text)
  file(WRITE ${out}.tmp "${text}")
  file(COPY_FILE ${out}.tmp ${out} ONLY_IF_DIFFERENT)
  file(REMOVE ${out}.tmp)
endfunction()

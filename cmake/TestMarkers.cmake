# Marker patterns that test signatures look for, in the 32- and the 64-bit
# fixtures alike. They stand here as hex only; the raw bytes exist solely
# inside the marker DLLs, so no test program's own image ever matches a test
# signature.
set(ZQ_MARKER_A_HEX "c35a9e17b4620df1883e71a956ec24bf" CACHE INTERNAL "")
set(ZQ_MARKER_B_HEX "5be2076cd9a4138ef02b67c41d9a53e8" CACHE INTERNAL "")
set(ZQ_MARKER_C_HEX "9d41f63a07c8e25b7ab0193ec6d25f84" CACHE INTERNAL "")

function(zq_hex_to_c_bytes hex out)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE ",$" "" bytes "${bytes}")
  set(${out} "${bytes}" PARENT_SCOPE)
endfunction()


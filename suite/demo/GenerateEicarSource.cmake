# cmake -DINPUT=eicar.xor.hex -DKEY=<byte> -DOUTPUT=<file.c> -P GenerateEicarSource.cmake
#
# Writes the C source of the demo DLL's payload: the anti-virus test string,
# stored in the repository only as hex of its bytes each XOR'd with KEY, so
# that no file of the repository or of the build's other binaries is itself
# taken for the test file.
file(READ "${INPUT}" hex)
string(REGEX REPLACE "[^0-9a-fA-F]" "" hex "${hex}")
string(LENGTH "${hex}" digits)
math(EXPR last "${digits} - 2")
set(bytes "")
foreach(position RANGE 0 ${last} 2)
  string(SUBSTRING "${hex}" ${position} 2 pair)
  math(EXPR byte "0x${pair} ^ ${KEY}" OUTPUT_FORMAT HEXADECIMAL)
  string(APPEND bytes "${byte},")
endforeach()
math(EXPR count "${digits} / 2")
file(WRITE "${OUTPUT}.tmp"
  "/* Generated at build time by GenerateEicarSource.cmake; do not edit. */\n"
  "const unsigned char zqEicarTestBytes[${count}] = {${bytes}};\n"
  "const unsigned zqEicarTestSize = ${count};\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")

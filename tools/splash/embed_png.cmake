# Writes a C++ source file that holds a file's bytes as a constant array, so that the program
# carries the picture inside itself.
#   cmake -DINPUT=splash.png -DOUTPUT=splash_image_data.cpp -DNAME=demon_horns_qorvex_logo_png -P embed_png.cmake
# Defines `const unsigned char NAME[]` and `const unsigned int NAME_size`.
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
# Sixteen bytes a line keep the generated file readable.
string(REGEX REPLACE "((0x..,){16})" "\\1\n    " bytes "${bytes}")
file(WRITE "${OUTPUT}.tmp"
  "// Generated from ${INPUT} by embed_png.cmake; do not edit.\n"
  "extern const unsigned char ${NAME}[];\n"
  "extern const unsigned int ${NAME}_size;\n"
  "const unsigned char ${NAME}[] = {\n    ${bytes}\n};\n"
  "const unsigned int ${NAME}_size = ${size};\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")

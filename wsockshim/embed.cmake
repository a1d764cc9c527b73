# Writes the shim's library image as a C++ byte array (run at build time):
#   cmake -DIMAGE=<built library> -DOUTPUT=<source> -P embed.cmake
# A source with the bytes themselves (rather than an assembler .incbin) lets
# every compiler cache see when the image changes.
file(READ ${IMAGE} hex HEX)
string(LENGTH "${hex}" length)
math(EXPR size "${length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x..,){24})" "\\1\n" bytes "${bytes}")
file(WRITE ${OUTPUT}
"// Generated from the built WinSock shim library: do not edit.
extern const unsigned char qxWsockShimImage[${size}] = {
${bytes}
};
extern const int qxWsockShimImageSize = ${size};
")

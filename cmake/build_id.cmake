# Writes OUT, the one definition of the build identifier, with the time of
# the link it is made for. string(TIMESTAMP) honours SOURCE_DATE_EPOCH, which
# makes reproducible builds possible.
string(TIMESTAMP stamp "%Y-%m-%dT%H:%M:%SZ" UTC)
file(WRITE "${OUT}" "// Generated at link time; do not edit.\n#include \"lifecycle/build_id.h\"\nextern \"C\" const char kestorin_build_id[] = \"${VERSION}-${stamp}\";\n")

/*
 * Returns kestorin_build_id through an ordinary function, without copying the text.
 */
#include "stamped.h"

#include "lifecycle/build_id.h"

const char* stampedBuildId() {
  return kestorin_build_id;
}

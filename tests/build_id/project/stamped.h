/*
 * Lets a caller read the build id without including lifecycle/build_id.h itself.
 */
#pragma once

const char* stampedBuildId();

#pragma once

// The build identifier: the agent version, a hyphen and the UTC build time,
// e.g. "1.0.11-2016-02-04T00:54:42Z". Defined once per linked artefact by a
// file the build generates at each link of it, so the load message and the
// bootstrap cache key always agree, and every build of the library has
// bootstrap cache entries of its own.
extern "C" const char kestorin_build_id[];

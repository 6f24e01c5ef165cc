#include "lifecycle/agent_state.h"

// Both are constant-initialized: nothing runs before the JVM calls in.
AgentState agent;

ProcessState processState = {
    {kLevelError}, {nullptr}, {false}, {}, false, nullptr, -1, nullptr, 0, {nullptr}, {nullptr},
};

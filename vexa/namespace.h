// The namespace that keeps one user's, one server's or one test's kernel objects apart.
#pragma once

namespace dos {

// VEXA_NAMESPACE from the environment, or "kelvor-<uid>". Cannot fail.
const char* vexaNamespace();

}  // namespace dos

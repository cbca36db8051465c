// What an audio entry does with its result.
#pragma once

namespace veskar {

/** processReplacing overwrites the outputs (Replace), process adds to them (Accumulate). */
enum class Output { Replace, Accumulate };

}  // namespace veskar

#pragma once

namespace zelvo::detail {

// What a reply to an owner's message is; each kind has its own transaction IDs, so the homeserver
// never takes one for another.
enum class ReplyKind { answer, tooLarge, interrupted, undecryptable };

} // namespace zelvo::detail

#pragma once

// Keeping the session awake while computers are linked. The inhibition itself comes
// with the D-Bus layer; until then the wish is only recorded. Returns at once; an
// unchanged value is harmless.

namespace tandemdesk::platform {

void set_keep_awake(bool wanted);

// The last wish; false before any call.
bool keep_awake_wanted();

}  // namespace tandemdesk::platform

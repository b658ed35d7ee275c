// PARLUNE_INLINE: a function the hot loops need inlined, whatever the
// compiler's own estimate.
#pragma once

#if defined(__GNUC__) || defined(__clang__)
#define PARLUNE_INLINE inline __attribute__((always_inline))
#else
#define PARLUNE_INLINE inline
#endif

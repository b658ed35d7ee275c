// Declarations only, written from Apple's public Dispatch documentation for
// the macOS syntax check: the queues, sources and timing calls the programs
// use. In Objective-C, dispatch objects are Objective-C objects that ARC
// retains and releases, so they are declared as such here.
#pragma once

#include <stdint.h>

#ifdef __OBJC__
#import <Foundation/NSObject.h>
// For dispatch_queue with base dispatch_object this declares protocol OS_dispatch_queue, refining
// OS_dispatch_object, and dispatch_queue_t as NSObject<OS_dispatch_queue> *. The refinement lets a
// queue or source pass as a dispatch_object_t, as dispatch_resume needs. The final semicolon comes
// from the place of use.
#define PARLUNE_STANDIN_DISPATCH_TYPE(name, base) \
  @protocol OS_##name <OS_##base> @end            \
  typedef NSObject<OS_##name> *name##_t
@protocol OS_dispatch_object <NSObject>
@end
typedef NSObject<OS_dispatch_object> *dispatch_object_t;
#else
// Without Objective-C the base is dropped, and each name becomes a pointer to its own incomplete
// struct.
#define PARLUNE_STANDIN_DISPATCH_TYPE(name, base) typedef struct name##_s *name##_t
typedef struct dispatch_object_s *dispatch_object_t;
#endif

PARLUNE_STANDIN_DISPATCH_TYPE(dispatch_queue, dispatch_object);
// Must follow dispatch_queue, whose protocol it refines; that is what lets the main queue be
// passed as a dispatch_queue_t.
PARLUNE_STANDIN_DISPATCH_TYPE(dispatch_queue_main, dispatch_queue);
PARLUNE_STANDIN_DISPATCH_TYPE(dispatch_source, dispatch_object);
#undef PARLUNE_STANDIN_DISPATCH_TYPE

typedef void (^dispatch_block_t)(void);
typedef uint64_t dispatch_time_t;
typedef const struct dispatch_source_type_s *dispatch_source_type_t;
typedef unsigned long dispatch_source_vnode_flags_t;

#define DISPATCH_TIME_NOW (0ull)
#define DISPATCH_TIME_FOREVER (~0ull)
// The ull suffix keeps products in 64 bits: 5 * NSEC_PER_SEC is 5000000000, too large for a 32-bit
// int.
#define NSEC_PER_SEC 1000000000ull
#define NSEC_PER_MSEC 1000000ull
#define USEC_PER_SEC 1000000ull
#define NSEC_PER_USEC 1000ull

// Single bits, to be combined in the mask of a vnode source: DELETE | RENAME is 0x1 | 0x20 = 0x21.
// In the handler, dispatch_source_get_data tells which of them occurred.
#define DISPATCH_VNODE_DELETE 0x1
#define DISPATCH_VNODE_WRITE 0x2
#define DISPATCH_VNODE_EXTEND 0x4
#define DISPATCH_VNODE_ATTRIB 0x8
#define DISPATCH_VNODE_LINK 0x10
#define DISPATCH_VNODE_RENAME 0x20
#define DISPATCH_VNODE_REVOKE 0x40
#define DISPATCH_VNODE_FUNLOCK 0x100

#ifdef __cplusplus
extern "C" {
#endif

// The struct stays incomplete, which is enough because the macros below only take these addresses.
extern const struct dispatch_source_type_s parlune_standin_dispatch_source_type_timer;
extern const struct dispatch_source_type_s parlune_standin_dispatch_source_type_vnode;
extern const struct dispatch_source_type_s parlune_standin_dispatch_source_type_read;
extern const struct dispatch_source_type_s parlune_standin_dispatch_source_type_signal;
#define DISPATCH_SOURCE_TYPE_TIMER (&parlune_standin_dispatch_source_type_timer)
#define DISPATCH_SOURCE_TYPE_VNODE (&parlune_standin_dispatch_source_type_vnode)
#define DISPATCH_SOURCE_TYPE_READ (&parlune_standin_dispatch_source_type_read)
#define DISPATCH_SOURCE_TYPE_SIGNAL (&parlune_standin_dispatch_source_type_signal)

dispatch_queue_main_t dispatch_get_main_queue(void);
void dispatch_async(dispatch_queue_t queue, dispatch_block_t block);
void dispatch_sync(dispatch_queue_t queue, dispatch_block_t block);
void dispatch_after(dispatch_time_t when, dispatch_queue_t queue, dispatch_block_t block);
__attribute__((noreturn)) void dispatch_main(void);

dispatch_time_t dispatch_time(dispatch_time_t when, int64_t delta);
dispatch_time_t dispatch_walltime(const struct timespec *when, int64_t delta);

// The type decides what handle and mask mean; a vnode source takes a file descriptor and
// DISPATCH_VNODE bits. A new source delivers nothing until it is activated or resumed, so set its
// handlers first.
dispatch_source_t dispatch_source_create(dispatch_source_type_t type, uintptr_t handle, uintptr_t mask,
                                         dispatch_queue_t queue);
void dispatch_source_set_event_handler(dispatch_source_t source, dispatch_block_t handler);
// The place to close a source's file descriptor, since cancelling is asynchronous and the
// descriptor may be in use until this handler runs.
void dispatch_source_set_cancel_handler(dispatch_source_t source, dispatch_block_t handler);
void dispatch_source_set_registration_handler(dispatch_source_t source, dispatch_block_t handler);
void dispatch_source_set_timer(dispatch_source_t source, dispatch_time_t start, uint64_t interval, uint64_t leeway);
void dispatch_source_cancel(dispatch_source_t source);
intptr_t dispatch_source_testcancel(dispatch_source_t source);
uintptr_t dispatch_source_get_data(dispatch_source_t source);
uintptr_t dispatch_source_get_handle(dispatch_source_t source);
uintptr_t dispatch_source_get_mask(dispatch_source_t source);

void dispatch_resume(dispatch_object_t object);
// Suspensions are counted: each needs a matching dispatch_resume before delivery continues.
void dispatch_suspend(dispatch_object_t object);
void dispatch_activate(dispatch_object_t object);

#ifdef __cplusplus
}
#endif

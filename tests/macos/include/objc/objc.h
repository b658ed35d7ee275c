// Declarations only, written from Apple's public documentation of the
// Objective-C runtime, for the macOS syntax check. GNUstep's Foundation
// headers include this in place of a runtime's own header.
#pragma once

#include <stdbool.h>
#include <stddef.h>

#define __GNU_LIBOBJC__ 1  // GNUstep then takes the runtime API from objc/runtime.h

typedef struct objc_class *Class;
typedef struct objc_object {
  Class isa;
} *id;
typedef struct objc_selector *SEL;
typedef id (*IMP)(id, SEL, ...);

// BOOL as on arm64 macOS.
typedef bool BOOL;
#define YES __objc_yes
#define NO __objc_no

#ifdef __cplusplus
#define nil nullptr
#define Nil nullptr
#else
#define nil ((id)0)
#define Nil ((Class)0)
#endif

#ifdef __cplusplus
extern "C" {
#endif
const char *sel_getName(SEL sel);
SEL sel_getUid(const char *str);
SEL sel_registerName(const char *str);
#ifdef __cplusplus
}
#endif

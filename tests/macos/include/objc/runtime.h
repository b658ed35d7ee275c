// Declarations only, written from Apple's public documentation of the
// Objective-C runtime, for the macOS syntax check: the types and functions
// GNUstep's Foundation headers use.
#pragma once

#include <objc/objc.h>

// Handles to incomplete structs: their contents can be reached only through the accessor functions
// below.
typedef struct objc_method *Method;
typedef struct objc_ivar *Ivar;
typedef struct objc_category *Category;
typedef struct objc_property *objc_property_t;
#ifdef __OBJC__
// Objective-C code needs Protocol to be a class, while plain C gets the object struct, making
// Protocol * the same type as id.
@class Protocol;
#else
typedef struct objc_object Protocol;
#endif

#ifdef __cplusplus
extern "C" {
#endif
// Given a class object, this returns its metaclass, where class methods are stored.
Class object_getClass(id obj);
const char *object_getClassName(id obj);
const char *class_getName(Class cls);
Class class_getSuperclass(Class cls);
BOOL class_isMetaClass(Class cls);
BOOL class_respondsToSelector(Class cls, SEL sel);
Ivar class_getInstanceVariable(Class cls, const char *name);
Method class_getInstanceMethod(Class cls, SEL name);
Method class_getClassMethod(Class cls, SEL name);
IMP class_getMethodImplementation(Class cls, SEL name);
size_t class_getInstanceSize(Class cls);
Class objc_lookUpClass(const char *name);
Class objc_getClass(const char *name);
// A NULL buffer with count 0 yields just the number of classes, with which a caller can size the
// buffer for a second call.
int objc_getClassList(Class *buffer, int bufferCount);
const char *ivar_getName(Ivar v);
const char *ivar_getTypeEncoding(Ivar v);
ptrdiff_t ivar_getOffset(Ivar v);
SEL method_getName(Method m);
IMP method_getImplementation(Method m);
const char *method_getTypeEncoding(Method m);
const char *protocol_getName(Protocol *proto);
#ifdef __cplusplus
}
#endif

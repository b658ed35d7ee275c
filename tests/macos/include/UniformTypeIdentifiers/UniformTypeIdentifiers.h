// Declarations only, written from Apple's public documentation of the
// Uniform Type Identifiers framework for the macOS syntax check.
#pragma once

#import <Foundation/Foundation.h>

NS_ASSUME_NONNULL_BEGIN

@interface UTType : NSObject <NSCopying, NSSecureCoding>
+ (nullable UTType *)typeWithIdentifier:(NSString *)identifier;
+ (nullable UTType *)typeWithFilenameExtension:(NSString *)filenameExtension;
// Not nullable, while both factories above are: an unsuccessful lookup shows up as a nil UTType,
// so that is the value to test.
@property(readonly, copy) NSString *identifier;
@property(nullable, readonly, copy) NSString *preferredFilenameExtension;
@property(nullable, readonly, copy) NSString *preferredMIMEType;
@property(nullable, readonly, copy) NSString *localizedDescription;
// The getter attribute renames only the method: type.dynamic and [type isDynamic] work, [type
// dynamic] does not exist.
@property(readonly, getter=isDynamic) BOOL dynamic;
@property(readonly, getter=isDeclared) BOOL declared;
@property(readonly, getter=isPublicType) BOOL publicType;
- (BOOL)conformsToType:(UTType *)type;
- (BOOL)isSupertypeOfType:(UTType *)type;
- (BOOL)isSubtypeOfType:(UTType *)type;
@end

#ifdef __cplusplus
extern "C" {
#endif
// The const binds to the pointer, so these globals cannot be reassigned. C linkage keeps their
// names the same for Objective-C and Objective-C++.
extern UTType *const UTTypeItem;
extern UTType *const UTTypeContent;
extern UTType *const UTTypeData;
extern UTType *const UTTypeText;
extern UTType *const UTTypePlainText;
extern UTType *const UTTypeURL;
extern UTType *const UTTypeFileURL;
extern UTType *const UTTypeImage;
extern UTType *const UTTypePDF;
#ifdef __cplusplus
}
#endif

NS_ASSUME_NONNULL_END

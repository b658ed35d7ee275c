// Declarations only, written from Apple's public Foundation documentation for
// the macOS syntax check. Stands in for GNUstep's header of the same name,
// whose completion handler takes other argument types than macOS's.
#pragma once

#import <Foundation/NSObject.h>

// Only pointers to these classes are used below, so naming them is enough. Code that messages such
// an object needs its full interface.
@class NSArray, NSData, NSDictionary, NSError, NSProgress, NSString, NSURL;

NS_ASSUME_NONNULL_BEGIN

typedef NS_ENUM(NSInteger, NSItemProviderRepresentationVisibility) {
  // These values are consecutive numbers, not bits, so they must not be combined: Team | Group is
  // 1 | 2 = 3, which is OwnProcess.
  NSItemProviderRepresentationVisibilityAll = 0,
  NSItemProviderRepresentationVisibilityTeam = 1,
  NSItemProviderRepresentationVisibilityGroup = 2,
  NSItemProviderRepresentationVisibilityOwnProcess = 3,
};

// A bit mask, unlike the enum above: 0 asks for no option, and a further option needs a bit of its
// own.
typedef NS_OPTIONS(NSInteger, NSItemProviderFileOptions) {
  NSItemProviderFileOptionOpenInPlace = 1,
};

// The type list is a class property, so it can be read before an object exists. Loading needs an
// instance and delivers its result through the handler, where either argument may be nil.
@protocol NSItemProviderWriting <NSObject>
@property(class, readonly, copy) NSArray<NSString *> *writableTypeIdentifiersForItemProvider;
- (nullable NSProgress *)loadDataWithTypeIdentifier:(NSString *)typeIdentifier
                   forItemProviderCompletionHandler:(void (^)(NSData *_Nullable data,
                                                              NSError *_Nullable error))completionHandler;
@end

@protocol NSItemProviderReading <NSObject>
@property(class, readonly, copy) NSArray<NSString *> *readableTypeIdentifiersForItemProvider;
+ (nullable instancetype)objectWithItemProviderData:(NSData *)data
                                     typeIdentifier:(NSString *)typeIdentifier
                                              error:(NSError **)outError;
// Clang treats the unannotated NSError ** above as nullable even in this nonnull region, so an
// implementation must test outError before storing through it.
@end

typedef void (^NSItemProviderCompletionHandler)(__kindof id<NSSecureCoding> _Nullable item,
                                                NSError *_Null_unspecified error);
// Runs when an item registered with it is requested. It returns nothing: the item or error goes
// back by calling the completionHandler it is given. _Null_unspecified opts these arguments out of
// the region's nonnull default.
typedef void (^NSItemProviderLoadHandler)(_Null_unspecified NSItemProviderCompletionHandler completionHandler,
                                          _Null_unspecified Class expectedValueClass,
                                          NSDictionary *_Null_unspecified options);

// The load methods hand their results to the completion handler, not to the caller. The NSProgress
// that some of them return only tracks the work.
@interface NSItemProvider : NSObject <NSCopying>
- (instancetype)init;
- (instancetype)initWithObject:(id<NSItemProviderWriting>)object;
- (nullable instancetype)initWithItem:(nullable id<NSSecureCoding>)item typeIdentifier:(nullable NSString *)typeIdentifier;
- (nullable instancetype)initWithContentsOfURL:(null_unspecified NSURL *)fileURL;
@property(copy, readonly) NSArray<NSString *> *registeredTypeIdentifiers;
// With copy, later changes to a mutable string assigned here do not alter the name.
@property(nullable, copy) NSString *suggestedName;
- (BOOL)hasItemConformingToTypeIdentifier:(NSString *)typeIdentifier;
- (BOOL)hasRepresentationConformingToTypeIdentifier:(NSString *)typeIdentifier
                                        fileOptions:(NSItemProviderFileOptions)fileOptions;
- (void)registerItemForTypeIdentifier:(NSString *)typeIdentifier loadHandler:(NSItemProviderLoadHandler)loadHandler;
- (void)loadItemForTypeIdentifier:(NSString *)typeIdentifier
                          options:(nullable NSDictionary *)options
                completionHandler:(nullable NSItemProviderCompletionHandler)completionHandler;
- (NSProgress *)loadDataRepresentationForTypeIdentifier:(NSString *)typeIdentifier
                                      completionHandler:(void (^)(NSData *_Nullable data,
                                                                  NSError *_Nullable error))completionHandler;
- (BOOL)canLoadObjectOfClass:(Class<NSItemProviderReading>)aClass;
- (NSProgress *)loadObjectOfClass:(Class<NSItemProviderReading>)aClass
                completionHandler:(void (^)(__kindof id<NSItemProviderReading> _Nullable object,
                                            NSError *_Nullable error))completionHandler;
@end

NS_ASSUME_NONNULL_END

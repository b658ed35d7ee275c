// Declarations only, written from Apple's public Foundation documentation for
// the macOS syntax check: GNUstep's Foundation, followed by what macOS's
// Foundation offers beyond it.
#pragma once

#include_next <Foundation/Foundation.h>

NS_ASSUME_NONNULL_BEGIN

@interface NSFileManager (ParluneStandIn)
@property(readonly, copy) NSURL *homeDirectoryForCurrentUser;
- (NSURL *)homeDirectoryForUser:(NSString *)userName;
@end

@interface NSURL (ParluneStandIn)
+ (NSURL *)URLWithDataRepresentation:(NSData *)data relativeToURL:(nullable NSURL *)baseURL;
+ (NSURL *)absoluteURLWithDataRepresentation:(NSData *)data relativeToURL:(nullable NSURL *)baseURL;
@property(readonly, copy) NSData *dataRepresentation;
@end

NS_ASSUME_NONNULL_END

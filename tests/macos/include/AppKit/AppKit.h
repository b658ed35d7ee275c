// Declarations only, written from Apple's public AppKit documentation for
// the macOS syntax check: the workspace, running applications and the view
// controller with its view, which GNUstep's Foundation does not have.
#pragma once

#import <Foundation/Foundation.h>

// From here to the matching end macro, a plain object or block pointer counts as nonnull, so each
// one that may be nil has to say so.
NS_ASSUME_NONNULL_BEGIN

typedef NSString *NSNibName;

// Base of both the view and the view controller below, which therefore share the responder chain
// and can be decoded from an archive.
@interface NSResponder : NSObject <NSCoding>
- (instancetype)init;
- (nullable instancetype)initWithCoder:(NSCoder *)coder;
// Weak, because the chain only refers to its next link and does not keep it alive.
@property(nullable, weak) NSResponder *nextResponder;
@end

@interface NSView : NSResponder
- (instancetype)initWithFrame:(NSRect)frameRect;
- (nullable instancetype)initWithCoder:(NSCoder *)coder;
// Given in the superview's coordinates, whereas bounds uses the view's own.
@property NSRect frame;
@property NSRect bounds;
@property(getter=isHidden) BOOL hidden;
// Weak, since the parent already holds its children through subviews and a strong link back would
// form a retain cycle.
@property(nullable, readonly, weak) NSView *superview;
// __kindof lets an element be assigned to a subclass pointer without a cast.
@property(copy) NSArray<__kindof NSView *> *subviews;
- (void)addSubview:(NSView *)view;
- (void)removeFromSuperview;
@end

@interface NSViewController : NSResponder <NSCoding>
- (instancetype)initWithNibName:(nullable NSNibName)nibNameOrNil bundle:(nullable NSBundle *)nibBundleOrNil;
- (nullable instancetype)initWithCoder:(NSCoder *)coder;
// The first read loads the view through loadView and then calls viewDidLoad, so even a nil check
// here has that effect.
@property(strong) NSView *view;
// Tells whether the view exists without causing it to load.
@property(readonly, getter=isViewLoaded) BOOL viewLoaded;
@property(nullable, copy) NSString *title;
@property(nullable, strong) id representedObject;
@property(nullable, copy, readonly) NSNibName nibName;
@property(nullable, strong, readonly) NSBundle *nibBundle;
- (void)loadView;
- (void)viewDidLoad;
- (void)viewWillAppear;
- (void)viewDidAppear;
- (void)viewWillDisappear;
- (void)viewDidDisappear;
@end

@interface NSViewController (NSExtensionAdditions)
@property(nullable, readonly, strong) NSExtensionContext *extensionContext;
@end

typedef NS_ENUM(NSInteger, NSApplicationActivationPolicy) {
  // With no explicit values the constants run 0, 1, 2 in this order, so reordering them would
  // change their meaning.
  NSApplicationActivationPolicyRegular,
  NSApplicationActivationPolicyAccessory,
  NSApplicationActivationPolicyProhibited
};

// A lookup by bundle identifier reports no match as an empty array, one by process identifier as
// nil.
@interface NSRunningApplication : NSObject
+ (NSArray<NSRunningApplication *> *)runningApplicationsWithBundleIdentifier:(NSString *)bundleIdentifier;
+ (nullable instancetype)runningApplicationWithProcessIdentifier:(pid_t)pid;
@property(class, readonly, strong) NSRunningApplication *currentApplication;
// Still has to be watched after terminate, whose result says only that the request was sent. The
// value is refreshed as the main run loop turns, so a loop that blocks the main thread keeps
// seeing the old one.
@property(readonly, getter=isTerminated) BOOL terminated;
@property(readonly, getter=isFinishedLaunching) BOOL finishedLaunching;
@property(readonly, getter=isHidden) BOOL hidden;
@property(readonly, getter=isActive) BOOL active;
@property(readonly) NSApplicationActivationPolicy activationPolicy;
@property(nullable, readonly, copy) NSString *localizedName;
// Nil for a process whose bundle has no identifier, so compare it with that in mind.
@property(nullable, readonly, copy) NSString *bundleIdentifier;
@property(nullable, readonly, copy) NSURL *bundleURL;
@property(nullable, readonly, copy) NSURL *executableURL;
@property(readonly) pid_t processIdentifier;
@property(nullable, readonly, copy) NSDate *launchDate;
- (BOOL)hide;
- (BOOL)unhide;
- (BOOL)terminate;
- (BOOL)forceTerminate;
@end

@interface NSWorkspaceOpenConfiguration : NSObject <NSCopying>
+ (instancetype)configuration;
@property BOOL promptsUserIfNeeded;
@property BOOL addsToRecentItems;
// Set to NO to open something without bringing the application to the front.
@property BOOL activates;
@property BOOL hides;
@property BOOL hidesOthers;
@property(getter=isForPrinting) BOOL forPrinting;
// Asks for a new process even if the application is already running.
@property BOOL createsNewApplicationInstance;
@property BOOL allowsRunningApplicationSubstitution;
@property(copy) NSArray<NSString *> *arguments;
@property(copy) NSDictionary<NSString *, NSString *> *environment;
// When YES, the open fails if no application handles the URL as a universal link, instead of
// falling back to the browser.
@property BOOL requiresUniversalLinks;
@end

@interface NSWorkspace : NSObject
@property(class, readonly, strong) NSWorkspace *sharedWorkspace;
- (BOOL)openURL:(NSURL *)url;
- (void)openURL:(NSURL *)url
        configuration:(NSWorkspaceOpenConfiguration *)configuration
    completionHandler:(void (^_Nullable)(NSRunningApplication *_Nullable app, NSError *_Nullable error))completionHandler;
- (void)openApplicationAtURL:(NSURL *)applicationURL
               configuration:(NSWorkspaceOpenConfiguration *)configuration
           completionHandler:(void (^_Nullable)(NSRunningApplication *_Nullable app, NSError *_Nullable error))completionHandler;
- (nullable NSURL *)URLForApplicationWithBundleIdentifier:(NSString *)bundleIdentifier;
- (nullable NSURL *)URLForApplicationToOpenURL:(NSURL *)url;
- (BOOL)isFilePackageAtPath:(NSString *)fullPath;
// The array is a snapshot, so read the property again to learn of later launches and exits.
@property(readonly, copy) NSArray<NSRunningApplication *> *runningApplications;
@property(nullable, readonly, strong) NSRunningApplication *frontmostApplication;
@end

NS_ASSUME_NONNULL_END

package kel.jnitest;

// Loaded by the application's loader; native code called through it finds
// the application's classes, as the library's load hook does.
public final class JniTestBridge {
    private JniTestBridge() {}

    // Fills the class cache; the test registers the implementation.
    public static native int loadClassCache();

    // Runs the library's load hook from here; the test registers it.
    public static native int runLoadHook();
}

package kel.jnitest;

import com.tvo.android.brindlex.stack.fileshare.BrindlexFrameworkCoreNativeAPI;

// A Java program of its own that loads the library as the application does
// and prints what came of it: "loaded" and the answer of a native that needs
// no running stack, or the UnsatisfiedLinkError. The stand-ins are on its
// class path, with or without one of them.
public final class LoadLibraryMain {
    private LoadLibraryMain() {}

    public static void main(String[] args) {
        try {
            System.load(args[0]);
        } catch (UnsatisfiedLinkError e) {
            System.out.println("UnsatisfiedLinkError: " + e.getMessage());
            System.exit(3);
        }
        System.out.println("loaded");
        StringBuffer udn = new StringBuffer("udn:");
        System.out.println("getFTDUDN=" + BrindlexFrameworkCoreNativeAPI.getFTDUDN(udn) + " " + udn);
    }
}

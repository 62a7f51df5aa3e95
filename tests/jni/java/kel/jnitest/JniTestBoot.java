package kel.jnitest;

import java.io.File;
import java.net.URL;
import java.net.URLClassLoader;

// On the system class path: loads the test bridge, with the application's
// stand-in classes, through a loader of their own, as an application's
// classes are on a phone.
public final class JniTestBoot {
    private JniTestBoot() {}

    public static Class<?> loadBridge(String[] jars) throws Exception {
        URL[] urls = new URL[jars.length];
        for (int i = 0; i < jars.length; i++) {
            urls[i] = new File(jars[i]).toURI().toURL();
        }
        URLClassLoader loader = new URLClassLoader(urls, JniTestBoot.class.getClassLoader());
        return Class.forName("kel.jnitest.JniTestBridge", true, loader);
    }
}

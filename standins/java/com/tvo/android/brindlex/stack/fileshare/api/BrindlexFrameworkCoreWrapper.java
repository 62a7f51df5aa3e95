package com.tvo.android.brindlex.stack.fileshare.api;

public class BrindlexFrameworkCoreWrapper {
    private static final BrindlexFrameworkCoreWrapper INSTANCE = new BrindlexFrameworkCoreWrapper();

    public static BrindlexFrameworkCoreWrapper getInstance() {
        return INSTANCE;
    }
}

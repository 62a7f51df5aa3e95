package com.tvo.android.brindlex.stack.fileshare;

import com.tvo.android.brindlex.stack.fileshare.data.FileShareDeviceSessionInfo;
import com.tvo.android.brindlex.stack.fileshare.data.FileShareHTTPPortInfo;
import java.util.ArrayList;

// The natives the library registers on load.
public class BrindlexFrameworkCoreNativeAPI {
    public static native int initializeBrindlexFrameworkCore();
    public static native int terminateBrindlexFrameworkCore();
    public static native int initializeFTD(String descriptionDirectory, String descriptionUri);
    public static native int terminateFTD();
    public static native int startFTD(String downloadDirectory);
    public static native int stopFTD();
    public static native int cancelFTDSession(String sessionId);
    public static native int getFTDSession(String sessionId, FileShareDeviceSessionInfo session,
            ArrayList<?> items);
    public static native int setFTDFreindlyName(String name);
    public static native int getFTDFriendlyName(StringBuffer name);
    public static native int getFTDUDN(StringBuffer udn);
    public static native int getFTDHTTPPort(FileShareHTTPPortInfo port);
    public static native int notifyNICAdded(String name, String ipv4Address, String netmask);
    public static native int notifyNICRemoved(String name);
}

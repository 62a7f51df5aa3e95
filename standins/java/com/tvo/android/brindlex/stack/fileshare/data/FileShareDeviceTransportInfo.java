package com.tvo.android.brindlex.stack.fileshare.data;

public class FileShareDeviceTransportInfo {
    public String name;
    public String type;
    public String sourceURL;
    public String targetURL;
    public String sessionId;
    public long length;
    public long downloadLength;

    public FileShareDeviceTransportInfo() {}

    @Override
    public String toString() {
        return "item{name=" + name + ",type=" + type + ",sourceURL=" + sourceURL + ",targetURL=" + targetURL
                + ",sessionId=" + sessionId + ",length=" + length + ",downloadLength=" + downloadLength + "}";
    }
}

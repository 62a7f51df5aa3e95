package com.tvo.android.brindlex.stack.fileshare.data;

public class FileShareHTTPPortInfo {
    public int httpPort;

    public FileShareHTTPPortInfo() {}
}

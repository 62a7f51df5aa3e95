package com.tvo.android.brindlex.stack.fileshare.data;

public class FTDRequestSessionInfo {
    public FTDRequestSessionInfo() {}
}

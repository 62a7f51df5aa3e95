package com.tvo.android.brindlex.stack.fileshare.data;

// The application's answer to a create-session request, read back by native
// code when the callback returns.
public class FTDSessionAcceptInfo {
    public long acceptAddress;
    public boolean isAccept;

    public FTDSessionAcceptInfo() {}
}

package com.tvo.android.brindlex.stack.fileshare.data;

public class FileShareDeviceSessionInfo {
    public String sessionId;
    public String status;
    public String friendlyName;
    public String description;
    public String transportDescription;
    public long totalSize;
    public long totalCount;
    public long successCount;

    public FileShareDeviceSessionInfo() {}

    @Override
    public String toString() {
        return "session{sessionId=" + sessionId + ",status=" + status + ",friendlyName=" + friendlyName
                + ",description=" + description + ",transportDescription=" + transportDescription
                + ",totalSize=" + totalSize + ",totalCount=" + totalCount + ",successCount=" + successCount
                + "}";
    }
}

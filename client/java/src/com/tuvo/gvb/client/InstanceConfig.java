package com.tuvo.gvb.client;

/** An instance's configuration as its listener reports it (filled by API.instanceGetConfig). */
public class InstanceConfig {
  public long maxConnections;
  public long maxLocks;
  public long childTimeout;
  public long minNetBlockSize;
  public long maxNetBlockSize;
  public long minNetObjCount;
  public long maxMemDissolve;
  public long maxBlobSize;
  public long maxMemBlob;
  public long autoCommitFreq;
  public long maxInitFeats;
  public long maxDistinct;
  public long maxStreams;
  public long maxLayers;
  public long shapePointBufSize;
  public long attributeBufSize;
  public long blobBufSize;
  public long maxArraySize;
  public long maxArrayBytes;
  public long maxTimeDiff;
  public long dbmsID;
  public String homePath;
  public String logPath;
  public String tmpPath;
}

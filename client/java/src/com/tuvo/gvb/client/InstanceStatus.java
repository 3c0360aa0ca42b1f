package com.tuvo.gvb.client;

/** An instance's status as its listener reports it (filled by API.instanceGetStatus). */
public class InstanceStatus {
  public long connections;
  public long systemNode;
  public long major;
  public long minor;
  public long bug;
  public String desc;
  public long release;
}

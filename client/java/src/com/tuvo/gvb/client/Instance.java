package com.tuvo.gvb.client;

/** The records an instance's listener reports, one object per record, filled by the instance natives. */
public final class Instance {
  private Instance() {}

  /** A layer lock held by a server. */
  public static final class Locks {
    public long pid;
    public short layerID;
    public long lockType;
  }

  /** The counters of one server. */
  public static final class Statistics {
    public long pid;
    public long rCount;
    public long wCount;
    public long opCount;
    public long numLocks;
    public long fbPartial;
    public long fbCount;
    public long fbKBytes;
  }

  /** A connected user and the server that serves it. */
  public static final class Users {
    public long svrpid;
    public long csTime;
    public boolean xdrNeeded;
    public String sysname;
    public String nodename;
    public String username;
  }
}

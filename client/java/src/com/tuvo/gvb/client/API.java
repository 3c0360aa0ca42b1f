package com.tuvo.gvb.client;

import java.util.ArrayList;

/**
 * The natives of the client library, static, grouped by family. Each returns the client's status
 * (0 or a negative code; the family's exceptions aside) and passes results through out-arrays
 * that are written only on success. Handles are the client's records as whole 64-bit values.
 */
public final class API {
  static {
    System.loadLibrary("jgvb81");
  }

  private API() {}

  // ---- connection natives ----
  public static native int connectionNew(String server, String instance, String database, String user,
                                         String password, long[] out);
  public static native int connectionFin(long conn);
  public static native int connectionRelMajor(int[] out, long conn);
  public static native int connectionRelMinor(int[] out, long conn);
  public static native int connectionRelFix(int[] out, long conn);
  public static native int connectionRelRelease(int[] out, long conn);
  public static native int connectionRelDescription(byte[] out, long conn);
  public static native int connectionServerTime(long conn);
  // ---- end connection natives ----

  // ---- tables natives ----
  public static native int tablesList(ArrayList<Object> list, long conn);
  public static native int tablesDescribe(String table, ArrayList<Object> list, long conn);
  public static native int tablesCreate(String table, String configKeyword, String[] names, int[] types,
                                        int[] sizes, int[] decimalDigits, int[] nullable, long conn);
  public static native int tablesCreateIndex(String table, String column, String index, boolean unique,
                                             boolean ascending, String configKeyword, long conn);
  public static native int tablesTruncate(String table, long conn);
  public static native int tablesDel(String table, long conn);
  public static native int tablesDelIndex(String table, String index, long conn);
  public static native int tablesPermissions(String table, int[] out, long conn);
  public static native int tablesStats(String column, String[] tables, String where, double[] out, long conn);
  // ---- end tables natives ----

  // ---- layers natives ----
  public static native int layersList(ArrayList<Object> list, long conn);
  public static native int layersExtent(String table, String column, String[] tables, String where, double[] out,
                                        long conn);
  public static native int layersGrant(String table, String column, String user, int privileges, boolean withGrant,
                                       long conn);
  public static native int layersRevoke(String table, String column, String user, int privileges, long conn);
  public static native int layersCreate(long li, int value1, int value2, long conn);
  public static native int layersAlter(long li, long conn);
  public static native int layersTruncate(String table, String column, long conn);
  public static native int layersDel(String table, String column, long conn);
  public static native int layersLock(String table, String column, boolean flag, long conn);
  public static native int layersLockArea(String table, String column, double[] envelope, boolean flag, long conn);
  public static native int layersModLock(String table, String column, double[] envelope, boolean flag, long conn);
  public static native int layersUnlock(String table, String column, long conn);
  public static native int layersInfo1(int layerId, long li, long conn);
  public static native int layersInfo2(String table, String column, long li, long conn);
  public static native int layersStats(String table, String column, int[] counts, double[] values, long conn);
  public static native int layersIxStats(String table, String column, int[] out, long conn);
  // ---- end layers natives ----

  // ---- li natives ----
  public static native int liNew(long[] out);
  public static native int liFin(long li);
  public static native int liIsAnno(int[] out, long li);
  public static native int liIsCAD(int[] out, long li);
  public static native int liIsLO(int[] out, long li);
  public static native int liIsMeas(int[] out, long li);
  public static native int liIs3D(int[] out, long li);
  public static native int liSetAnno(int flag, long li);
  public static native int liSetCAD(int flag, long li);
  public static native int liSetLO(int flag, long li);
  public static native int liSetMeas(int flag, long li);
  public static native int liSet3D(int flag, long li);
  public static native int liGetPriv(int[] out, long li);
  public static native int liGetCoordRef(long cref, long li);
  public static native int liSetCoordRef(long cref, long li);
  public static native int liGetConfKey(String[] out, long li);
  public static native int liSetConfKey(String keyword, long li);
  public static native int liGetDescr(String[] out, long li);
  public static native int liSetDescr(String description, long li);
  public static native int liGetExt(double[] out, long li);
  public static native int liSetExt(double[] envelope, long li);
  public static native int liGetID(int[] out, long li);
  public static native int liGetMinID(int[] out, long li);
  public static native int liSetMinID(int id, long li);
  public static native int liGetTypes(int[] out, long li);
  public static native int liSetTypes(int mask, long li);
  public static native int liGetCreDate(int[] out, long li);
  public static native int liGetGrids(double[] out, long li);
  public static native int liSetGrids(double[] sizes, long li);
  public static native int liGetSpaCol(String[] out, long li);
  public static native int liSetSpaCol(String table, String column, long li);
  public static native int liGetArr(int[] out, long li);
  public static native int liSetArr(int size, long li);
  // ---- end li natives ----

  // ---- stream natives ----
  public static native int streamNew(long conn, long[] out);
  public static native int streamFin(long stream);
  public static native int streamClose(boolean reset, long stream);
  public static native int streamFlush(long stream);
  public static native int streamSetWriteMode(boolean mode, long stream);
  public static native int streamPrepareSql(String sql, long stream);
  public static native int streamQuery(String[] columns, String[] tables, String where, long stream);
  public static native int streamDelRow(String table, int id, long stream);
  public static native int streamFetchRow(String table, int id, String[] columns, long stream);
  public static native int streamInsertTable(String table, String[] columns, long stream);
  public static native int streamUpdateTable(String table, String[] columns, String where, long stream);
  public static native int streamExecute(long stream);
  public static native int streamFetch(long stream);
  public static native int streamColumnCount(int[] out, long stream);
  public static native int streamDescribeColumn(short column, ArrayList<Object> list, long stream);
  public static native int streamGetDouble(short column, double[] out, long stream);
  public static native int streamSetDouble(short column, double value, long stream);
  public static native int streamGetFloat(short column, float[] out, long stream);
  public static native int streamSetFloat(short column, float value, long stream);
  public static native int streamGetInteger(short column, int[] out, long stream);
  public static native int streamSetInteger(short column, int value, long stream);
  public static native int streamGetSmallint(short column, short[] out, long stream);
  public static native int streamSetSmallint(short column, short value, long stream);
  public static native int streamGetDate(short column, int[] out, long stream);
  public static native int streamSetDate(short column, long millis, long stream);
  public static native int streamGetString(short column, String[] out, long stream);
  public static native int streamSetString(short column, String value, long stream);
  public static native int streamGetBlob(short column, Object[] out, long stream);
  public static native int streamSetBlob(short column, byte[] value, long stream);
  public static native int streamGetShape(short column, long shape, long stream);
  public static native int streamSetShape(short column, long shape, long stream);
  public static native int streamSetNull(short column, int type, long stream);
  public static native int streamIsClosed(int[] out, long stream);
  public static native int streamSpaMasks(int[] out, long stream);
  public static native int streamSpaCon(String[] tables, String[] columns, int[] methods, boolean[] truths,
                                        long[] shapes, String[] idTables, int[] ids, boolean[] isShape,
                                        short searchOrder, boolean calcMasks, long stream);
  // ---- end stream natives ----

  // ---- instance natives ----
  public static native int instanceGetConfig(String server, String instance, Object config);
  public static native int instanceGetStatus(String server, String instance, Object status);
  public static native int instanceGetLocks(String server, String instance, ArrayList<Object> list);
  public static native int instanceGetStats(String server, String instance, ArrayList<Object> list);
  public static native int instanceGetUsers(String server, String instance, ArrayList<Object> list);
  public static native int instanceStart(String server, String instance, String password, String home);
  public static native int instanceShutdown(String server, String instance, String password);
  public static native int instancePause(String server, String instance, String password);
  public static native int instanceResume(String server, String instance, String password);
  public static native int instanceKill(String server, String instance, String password, long pid);
  public static native int instanceKillAll(String server, String instance, String password);
  // ---- end instance natives ----

  // ---- shape natives ----
  public static native int shapeNew(long[] out);
  public static native int shapeFin(long shape);
  public static native int shapeCopy(long src, long dst);
  public static native int shapeGetCoordRef(long cref, long shape);
  public static native int shapeSetCoordRef(long cref, long shape);
  public static native int shapeChangeCoordRef(long src, long cref, long dst);
  public static native int shapeGetAnno(long anno, long shape);
  public static native int shapeSetAnno(long anno, long shape);
  public static native int shapeAllPartCounts(int[] parts, int[] subparts, long shape);
  public static native int shapePartCount(int[] out, long shape);
  public static native int shapeSubpartCount(int part, int[] out, long shape);
  public static native int shapePointCount(int part, int subpart, int[] out, long shape);
  public static native int shapeType(int[] out, long shape);
  public static native int shapeIs3D(int[] out, long shape);
  public static native int shapeIsMeas(int[] out, long shape);
  public static native int shapeIsAnno(int[] out, long shape);
  public static native int shapeArea(int part, double[] out, long shape);
  public static native int shapeLength(int part, double[] out, long shape);
  public static native int shape3dLength(int part, double[] out, long shape);
  public static native int shapeZRange(int part, double[] out, long shape);
  public static native int shapeMRange(int part, double[] out, long shape);
  public static native int shapeExtent(int part, double[] out, long shape);
  public static native int shapeAllCoordsAndOffsets(int rotation, int[] partOffsets, int[] subpartOffsets,
                                                    double[] xy, double[] z, double[] m, long shape);
  public static native int shapeAllCoords(int rotation, double[] xy, double[] z, double[] m, long shape);
  public static native int shapeCoords(int part, int rotation, double[] xy, double[] z, double[] m, long shape);
  public static native int shapeGenNil(long shape);
  public static native int shapeGenPoint(double[] xy, double[] z, double[] m, long shape);
  public static native int shapeGenLine(int[] partOffsets, double[] xy, double[] z, double[] m, long shape);
  public static native int shapeGenSimpleLine(int[] partOffsets, double[] xy, double[] z, double[] m, long shape);
  public static native int shapeGenPolygon(int[] partOffsets, double[] xy, double[] z, double[] m, long shape);
  public static native int shapeGenRect(double[] envelope, long shape);
  public static native int shapeGenCircle(double[] params, int value, long shape);
  public static native int shapeGenEllipse(double[] params, int value, long shape);
  public static native int shapeGenBuffer(long src, double distance, int value, long dst);
  public static native int shapeGenHull(long src, long dst);
  public static native int shapeGenFromPart(long src, int part, long dst);
  public static native int shapeAsPoint(long src, long dst);
  public static native int shapeAsLine(long src, long dst);
  public static native int shapeAsSimpleLine(long src, long dst);
  public static native int shapeAsPolygon(long src, long dst);
  public static native int shapeClip(long src, double[] envelope, long dst);
  public static native int shapeAddPart(long part, long shape);
  public static native int shapeInsPart(long part, int position, long shape);
  public static native int shapeRepPart(long part, int position, long shape);
  public static native int shapeAddIsland(double[] points, long shape);
  public static native int shapeExtLine(double[] points, long shape);
  public static native int shapeDelPart(int part, long shape);
  public static native int shapeDelPoint(double[] point, long shape);
  public static native int shapeDelPath(double[] points, long shape);
  public static native int shapeRepPathArc(double[] points, int first, int second, int third, long shape);
  public static native int shapeChangePath(double[] points, long shape);
  public static native int shapeDelIsland(double[] point, long shape);
  public static native int shapeMovePoint(double[] points, long shape);
  public static native int shapeFilterCoords(long src, double tolerance, long dst);
  public static native int shapeInterpolate(long src, double value, long dst);
  public static native int shapeBuild(long src, int type, boolean a, boolean b, boolean c, long dst);
  public static native int shapeLabel(double[] out, long shape);
  public static native int shapeDistance(long other, boolean flag, double[] out, long shape);
  public static native int shapeFindRel(long other, int[] out, long shape);
  public static native int shapeIsTouching(long other, boolean[] out, long shape);
  public static native int shapeIsWithin(long other, boolean[] out, long shape);
  public static native int shapeIsOverlapping(long other, boolean[] out, long shape);
  public static native int shapeIsEqual(long other, boolean[] out, long shape);
  public static native int shapeIsDisjoint(long other, boolean[] out, long shape);
  public static native int shapeIsCrossing(long other, boolean[] out, long shape);
  public static native int shapeIsContaining(long other, boolean[] out, long shape);
  public static native int shapeUnion(long a, long b, long result);
  public static native int shapeDiff(long a, long b, long result);
  public static native int shapeSymDiff(long a, long b, long result);
  public static native int shapeIntersect(long other, Object[] out, long shape);
  public static native int shapeOverlay(long other, long result1, long result2, Object[] out, long shape);
  public static native int shapeFindAlong(Object[] out, double measure, long shape);
  public static native int shapeFindBetween(Object[] out, double from, double to, long shape);
  // ---- end shape natives ----

  // ---- anno natives ----
  public static native int annoNew(long[] out);
  public static native int annoFin(long anno);
  public static native int annoCopy(long src, long dst);
  public static native int annoGetJust(int[] out, long anno);
  public static native int annoSetJust(int justification, long anno);
  public static native int annoGetLeader(long shape, long anno);
  public static native int annoSetLeader(long shape, long anno);
  public static native int annoGetLevel(int[] out, long anno);
  public static native int annoSetLevel(int level, long anno);
  public static native int annoGetOffset(double[] out, long anno);
  public static native int annoSetOffset(double[] offset, long anno);
  public static native int annoGetPlacement(long shape, long anno);
  public static native int annoSetPlacement(long shape, long anno);
  public static native int annoGetSymbol(int[] out, long anno);
  public static native int annoSetSymbol(int symbol, long anno);
  public static native int annoGetTextSize(double[] out, long anno);
  public static native int annoSetTextSize(double[] size, long anno);
  public static native int annoGetText(String[] out, long anno);
  public static native int annoSetText(String text, long anno);
  // ---- end anno natives ----

  // ---- cref natives ----
  public static native int crefNew(long[] out);
  public static native int crefFin(long cref);
  public static native int crefGetCSysID(int[] out, long cref);
  public static native int crefSetCSysID(int id, long cref);
  public static native int crefGetCSysDesc(String[] out, long cref);
  public static native int crefSetCSysDesc(String description, long cref);
  public static native int crefGetUnit(int axis, double[] out, long cref);
  public static native int crefSetUnit(int axis, double[] values, long cref);
  public static native int crefGetRange(int axis, double[] out, long cref);
  public static native int crefSetRange(int axis, double[] values, long cref);
  // ---- end cref natives ----

  // ---- log natives ----
  public static native int logNew(long conn, String logName, String table, int mode, boolean persistent,
                                  long[] out);
  public static native int logClose(long conn, long logId);
  public static native int logFin(long conn, long logId);
  public static native int logCount(long conn, int[] out, long logId);
  public static native int logAddFeature(long conn, long logId, int id);
  public static native int logAddFeatures(long conn, long logId, int count, int[] ids);
  public static native int logDelete(long conn, String logName);
  public static native int logExtent(String logName, String[] tables, String where, double[] out, long conn);
  public static native int logSort(long conn, String logName, int[] out);
  public static native int streamQueryLogfile(String logName, String[] columns, String[] tables,
                                              String where, long stream);
  public static native int streamSetLogfile(long stream, long logId, boolean flag);
  public static native int logCopy(long conn, String oldName, String newName);
  public static native int logIntersect(long conn, String name1, String name2, String result);
  public static native int logUnion(long conn, String name1, String name2, String result);
  public static native int logDifference(long conn, String name1, String name2, String result);
  public static native int logSymmetricalDifference(long conn, String name1, String name2, String result);
  public static native int logMakeName(long conn, String[] out);
  // ---- end log natives ----

  // ---- logi natives ----
  public static native int logiNew(long[] out);
  public static native int logiFin(long info);
  public static native int logiGetID(long[] out, long info);
  public static native int logiGetName(String[] out, long info);
  public static native int logiGetPersistence(int[] out, long info);
  public static native int logiGetSpatialCol(String[] out, long info);
  public static native int logiGetTableName(String[] out, long info);
  public static native int logiGetType(int[] out, long info);
  public static native int logiSetName(String name, long info);
  public static native int logiSetPersistence(boolean persistent, long info);
  public static native int logiSetTargetObject(int kind, String table, String column, long info);
  // ---- end logi natives ----

  // ---- logs natives ----
  public static native int logsAddFeature(long conn, long logId, int id);
  public static native int logsAddFeatures(long conn, long logId, int count, int[] ids);
  public static native int logsAlter(long conn, long info);
  public static native int logsClose(long conn, long logId);
  public static native int logsCopy(long conn, String oldName, String newName);
  public static native int logsCount(long conn, long logId, int[] out);
  public static native int logsCountIDs(long conn, long info, int[] out);
  public static native int logsCreate(long conn, long info);
  public static native int logsDelete(long conn, String logName);
  public static native int logsDifference(long conn, String name1, String name2, String result);
  public static native int logsExtent(String logName, String[] tables, String where, double[] out, long conn);
  public static native int logsFin(long conn, long logId);
  public static native int logsGetByName(long conn, String logName, long info);
  public static native int logsGetByOwner(long conn, String owner, ArrayList<Object> list);
  public static native int logsGetByTable(long conn, String owner, String table, ArrayList<Object> list);
  public static native int logsGetIDList(long conn, long logId, int max, ArrayList<Object> list);
  public static native int logsIntersect(long conn, String name1, String name2, String result);
  public static native int logsMakeName(long conn, String[] out);
  public static native int logsOpen(long conn, long info, int mode, long[] out);
  public static native int logsSort(long conn, String logName, int[] out);
  public static native int logsSymmetricalDifference(long conn, String name1, String name2, String result);
  public static native int logsUnion(long conn, String name1, String name2, String result);
  // ---- end logs natives ----

  // ---- regi natives ----
  public static native int regiNew(long[] out);
  public static native int regiFin(long info);
  public static native int regiGetAccess(int[] out, long info);
  public static native int regiGetDescr(String[] out, long info);
  public static native int regiGetID(int[] out, long info);
  public static native int regiGetKeyword(String[] out, long info);
  public static native int regiGetMinID(int[] out, long info);
  public static native int regiGetRegDate(int[] out, long info);
  public static native int regiGetRowIDColName(String[] out, long info);
  public static native int regiGetRowIDColType(int[] out, long info);
  public static native int regiGetTableName(String[] out, long info);
  public static native int regiIsMV(int[] out, long info);
  public static native int regiHasLayer(int[] out, long info);
  public static native int regiSetDescr(String description, long info);
  public static native int regiSetMinID(long value, long info);
  public static native int regiSetMV(boolean multiversion, long info);
  public static native int regiSetRowIDCol(String column, long type, long info);
  public static native int regiSetTableName(String table, long info);
  public static native int regiSetKeyword(String keyword, long info);
  // ---- end regi natives ----

  // ---- regs natives ----
  public static native int regsAlter(long conn, long info);
  public static native int regsCreate(long conn, long info);
  public static native int regsDelete(long conn, String table);
  public static native int regsGetInfo(long conn, long info, String table);
  public static native int regsGetInfoByID(long conn, long info, long id);
  public static native int regsGetInfoList(long conn, ArrayList<Object> list);
  // ---- end regs natives ----
}

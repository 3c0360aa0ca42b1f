import static org.junit.Assert.assertArrayEquals;
import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertNotEquals;
import static org.junit.Assert.assertTrue;

import com.tuvo.gvb.client.API;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import org.junit.After;
import org.junit.Before;
import org.junit.Test;

/**
 * Log-file natives of the log, logi and logs families on the fixture layer's table: logs opened,
 * filled, counted, sorted, combined, listed and read back, and their failure rows.
 */
public class LogTest {
  private static final int MODE_READ = 0, MODE_APPEND = 2, MODE_CREATE = 3;
  private static final String SMILE = "\uD83D\uDE00";  // six bytes in modified UTF-8, four in UTF-8

  private long conn;
  private final List<Long> infos = new ArrayList<>();

  @Before
  public void open() { conn = TestSupport.connect(); }

  @After
  public void close() {
    for (long info : infos) API.logiFin(info);
    API.connectionFin(conn);
  }

  private static String table() { return TestSupport.layerTable(); }

  private long newInfo() {
    long[] out = {0};
    assertEquals("logiNew", 0, API.logiNew(out));
    infos.add(out[0]);
    return out[0];
  }

  /** A new persistent log file on the fixture table holding the ids, closed again. */
  private String makeLog(int... ids) {
    String name = TestSupport.uniqueName("LOG");
    long[] log = {0};
    assertEquals("logNew " + name, 0, API.logNew(conn, name, table(), MODE_CREATE, true, log));
    assertEquals(0, API.logAddFeatures(conn, log[0], ids.length, ids));
    assertEquals(0, API.logClose(conn, log[0]));
    return name;
  }

  private int countOf(String name) {
    long info = newInfo();
    assertEquals("logsGetByName " + name, 0, API.logsGetByName(conn, name, info));
    int[] count = {-1};
    assertEquals(0, API.logsCountIDs(conn, info, count));
    return count[0];
  }

  private static int[] range(int first, int n) {
    int[] ids = new int[n];
    for (int i = 0; i < n; ++i) ids[i] = first + i;
    return ids;
  }

  @Test
  public void aLogIsFilledCountedSortedAndCountsAnswerZeroEvenWhenTheyFail() {
    String name = TestSupport.uniqueName("LOG");
    long[] log = {0};
    assertEquals(0, API.logNew(conn, name, table(), MODE_CREATE, true, log));
    assertNotEquals(0, log[0]);
    assertEquals(0, API.logAddFeatures(conn, log[0], 5, new int[] {5, 4, 3, 2, 1}));
    assertEquals(0, API.logAddFeature(conn, log[0], 6));
    assertEquals(0, API.logsAddFeature(conn, log[0], 7));
    assertEquals("the client refuses id 0", -22, API.logAddFeature(conn, log[0], 0));
    assertEquals(0, API.logsAddFeatures(conn, log[0], 2, new int[] {8, 9}));
    assertEquals("a log id is its low 32 bits", 0, API.logAddFeature(conn, (3L << 32) | log[0], 9));
    int[] count = {-1};
    assertEquals(0, API.logCount(conn, count, log[0]));
    assertEquals(9, count[0]);
    count[0] = -1;
    assertEquals(0, API.logsCount(conn, log[0], count));
    assertEquals(9, count[0]);
    assertEquals(0, API.logFin(conn, log[0]));

    // A closed log id: the count fails, the native still answers 0 and leaves out[0].
    int[] preset = {-7};
    assertEquals(0, API.logCount(conn, preset, log[0]));
    assertEquals(-7, preset[0]);
    assertEquals(0, API.logsCount(conn, log[0], preset));
    assertEquals(-7, preset[0]);

    // Sorting: the count goes to out[0], the native answers 0.
    int[] sorted = {-1};
    assertEquals(0, API.logSort(conn, name, sorted));
    assertEquals(9, sorted[0]);
    sorted[0] = -1;
    assertEquals(0, API.logsSort(conn, name, sorted));
    assertEquals(9, sorted[0]);
    // A log file that does not exist: its failure in out[0], still 0.
    assertEquals(0, API.logSort(conn, TestSupport.uniqueName("NONE"), sorted));
    assertTrue("a failure in out[0]: " + sorted[0], sorted[0] < 0);

    // Read in pieces: at most max ids, as Long objects.
    assertEquals(0, API.logNew(conn, name, table(), MODE_READ, true, log));
    ArrayList<Object> ids = new ArrayList<>();
    assertEquals(0, API.logsGetIDList(conn, log[0], 3, ids));
    assertEquals(3, ids.size());
    for (Object id : ids) assertTrue(id instanceof Long);
    assertEquals(0, API.logsClose(conn, log[0]));
    int[] none = {-1};
    assertEquals(0, API.logsCountIDs(conn, newInfo(), none));
    assertEquals("a blank info counts nothing: out[0] kept", -1, none[0]);
  }

  @Test
  public void anIdListOfMaxTenFromTwentyFiveGivesTenAndTheRestEndsTheLog() {
    String name = makeLog(range(100, 25));
    long[] log = {0};
    assertEquals(0, API.logNew(conn, name, table(), MODE_READ, true, log));
    ArrayList<Object> ids = new ArrayList<>();
    assertEquals(0, API.logsGetIDList(conn, log[0], 10, ids));
    assertEquals(10, ids.size());
    assertEquals(0, API.logsGetIDList(conn, log[0], 10, ids));
    assertEquals(20, ids.size());
    // The last five end the log file: the client's -4, and nothing added.
    assertEquals(-4, API.logsGetIDList(conn, log[0], 10, ids));
    assertEquals(20, ids.size());
    assertEquals("max 0 is the client's refusal", -66, API.logsGetIDList(conn, log[0], 0, ids));
    assertEquals(0, API.logsClose(conn, log[0]));
    // Twenty different ids of the log file, in the server's order.
    assertEquals(20, new java.util.HashSet<>(ids).size());
    for (Object id : ids) assertTrue(id.toString(), (Long) id >= 100 && (Long) id < 125);
  }

  @Test
  public void theCombinationsSendOperatorsOneToFourInBothFamilies() {
    String first = makeLog(range(1, 6));   // 1..6
    String second = makeLog(range(4, 7));  // 4..10
    // The client's status is the result's id count: intersection 3, union 10, difference 3,
    // symmetrical difference 7.
    interface Combine { int run(long conn, String a, String b, String result); }
    Object[][] cases = {{"logIntersect", (Combine) API::logIntersect, 3},
                        {"logUnion", (Combine) API::logUnion, 10},
                        {"logDifference", (Combine) API::logDifference, 3},
                        {"logSymmetricalDifference", (Combine) API::logSymmetricalDifference, 7},
                        {"logsIntersect", (Combine) API::logsIntersect, 3},
                        {"logsUnion", (Combine) API::logsUnion, 10},
                        {"logsDifference", (Combine) API::logsDifference, 3},
                        {"logsSymmetricalDifference", (Combine) API::logsSymmetricalDifference, 7}};
    for (Object[] c : cases) {
      String result = TestSupport.uniqueName("R");
      assertEquals((String) c[0], (int) c[2], ((Combine) c[1]).run(conn, first, second, result));
      assertEquals((String) c[0] + " stored", (int) c[2], countOf(result));
    }

    // Copies in both families, then deletes.
    String copy1 = TestSupport.uniqueName("C"), copy2 = TestSupport.uniqueName("C");
    assertEquals(0, API.logCopy(conn, first, copy1));
    assertEquals(0, API.logsCopy(conn, second, copy2));
    assertEquals(6, countOf(copy1));
    assertEquals(7, countOf(copy2));
    assertEquals(0, API.logDelete(conn, copy1));
    assertEquals(0, API.logsDelete(conn, copy2));
    assertTrue(API.logsGetByName(conn, copy1, newInfo()) < 0);
    assertTrue(API.logsGetByName(conn, copy2, newInfo()) < 0);
  }

  @Test
  public void logInfosCreateOpenAndAlterLogFilesAndListThem() {
    long info = newInfo();
    String name = TestSupport.uniqueName("INFO");
    assertEquals(0, API.logiSetName(name, info));
    assertEquals(0, API.logiSetTargetObject(2, table(), TestSupport.layerColumn(), info));
    assertEquals(0, API.logiSetPersistence(true, info));
    assertEquals(0, API.logsCreate(conn, info));
    long[] id = {0};
    assertEquals(0, API.logiGetID(id, info));
    assertTrue("an id from the server: " + id[0], id[0] > 0);
    long[] log = {0};
    assertEquals(0, API.logsOpen(conn, info, MODE_APPEND, log));
    assertEquals(0, API.logsAddFeatures(conn, log[0], 4, new int[] {11, 12, 13, 14}));
    assertEquals(0, API.logsFin(conn, log[0]));
    int[] count = {-1};
    assertEquals(0, API.logsCountIDs(conn, info, count));
    assertEquals(4, count[0]);

    // Read back by name: the target of kind 2 with its column, persistent.
    long read = newInfo();
    assertEquals(0, API.logsGetByName(conn, name, read));
    String[] text = {null};
    assertEquals(0, API.logiGetName(text, read));
    assertTrue(text[0], text[0].toUpperCase().endsWith(name.toUpperCase()));
    int[] kind = {-1}, persistent = {-1};
    assertEquals(0, API.logiGetType(kind, read));
    assertEquals(2, kind[0]);
    assertEquals(0, API.logiGetTableName(text, read));
    assertTrue(text[0], text[0].toUpperCase().endsWith(table().toUpperCase()));
    assertEquals(0, API.logiGetSpatialCol(text, read));
    assertEquals(TestSupport.layerColumn(), text[0]);
    assertEquals(0, API.logiGetPersistence(persistent, read));
    assertEquals(1, persistent[0]);

    // Altered to temporary.
    assertEquals(0, API.logiSetPersistence(false, read));
    assertEquals(0, API.logsAlter(conn, read));
    assertEquals(0, API.logsGetByName(conn, name, info));
    assertEquals(0, API.logiGetPersistence(persistent, info));
    assertEquals(0, persistent[0]);

    // Listed by owner and by table.
    String other = makeLog(1, 2);
    ArrayList<Object> byOwner = new ArrayList<>(List.of("kept"));
    assertEquals(0, API.logsGetByOwner(conn, TestSupport.user(), byOwner));
    assertEquals("kept", byOwner.get(0));
    assertTrue(byOwner.toString(), listed(byOwner, name) && listed(byOwner, other));
    ArrayList<Object> byTable = new ArrayList<>();
    assertEquals(0, API.logsGetByTable(conn, TestSupport.user(), table(), byTable));
    assertTrue(byTable.toString(), listed(byTable, name) && listed(byTable, other));
    for (Object o : byTable) assertTrue(o instanceof String);

    // New unique names from both families.
    String[] made1 = {null}, made2 = {null};
    assertEquals(0, API.logMakeName(conn, made1));
    assertEquals(0, API.logsMakeName(conn, made2));
    assertTrue(made1[0] != null && !made1[0].isEmpty());
    assertNotEquals(made1[0], made2[0]);
  }

  private static boolean listed(List<Object> list, String name) {
    for (Object o : list)
      if (o.toString().toUpperCase().endsWith(name.toUpperCase())) return true;
    return false;
  }

  @Test
  public void aTableTargetHasNoSpatialColumnAndTheBooleansReadTheirBytes() {
    long info = newInfo();
    assertEquals("kind 1 takes no column", 0, API.logiSetTargetObject(1, TestSupport.numbersTable(), null, info));
    int[] kind = {-1};
    assertEquals(0, API.logiGetType(kind, info));
    assertEquals(1, kind[0]);
    String[] column = {"kept"};
    assertEquals(0, API.logiGetSpatialCol(column, info));
    assertEquals("nothing written for kind 1", "kept", column[0]);
    String[] tableName = {null};
    assertEquals(0, API.logiGetTableName(tableName, info));
    assertEquals(TestSupport.numbersTable(), tableName[0]);

    int[] persistent = {-1};
    assertEquals(0, API.logiSetPersistence(true, info));
    assertEquals(0, API.logiGetPersistence(persistent, info));
    assertEquals(1, persistent[0]);
    assertEquals(0, API.logiSetPersistence(false, info));
    assertEquals(0, API.logiGetPersistence(persistent, info));
    assertEquals(0, persistent[0]);
    // A record of another kind: the predicate answers 0, always written, status 0.
    persistent[0] = 5;
    assertEquals(0, API.logiGetPersistence(persistent, conn));
    assertEquals(0, persistent[0]);
  }

  @Test
  public void appendModeReadsTheTableNameBackIntoABufferOfItsOwn() {
    String name = makeLog(1, 2, 3);
    // The server writes the log file's table name back: far longer than the empty string.
    String empty = new String("");
    long[] log = {0};
    assertEquals(0, API.logNew(conn, name, empty, MODE_APPEND, false, log));
    assertEquals("", empty);
    assertEquals(0, API.logAddFeature(conn, log[0], 4));
    assertEquals(0, API.logClose(conn, log[0]));
    assertEquals(4, countOf(name));
  }

  @Test
  public void aTableNameLongerThanTheClientsFieldIsRefused() {
    String name = TestSupport.uniqueName("LONG");
    long[] log = {55};
    assertEquals(-66, API.logNew(conn, name, "T".repeat(226), MODE_CREATE, true, log));
    assertEquals(55, log[0]);
    assertTrue("no log file made", API.logsGetByName(conn, name, newInfo()) < 0);
  }

  @Test
  public void logAddFeaturesSendsOnlyWhatItsArrayHolds() {
    String name = TestSupport.uniqueName("LOG");
    long[] log = {0};
    assertEquals(0, API.logNew(conn, name, table(), MODE_CREATE, true, log));
    int[] ids = {1, 2, 3};
    assertEquals("more than the array", -66, API.logAddFeatures(conn, log[0], 4, ids));
    assertEquals("more than the array", -66, API.logsAddFeatures(conn, log[0], 1000000, ids));
    assertEquals("a negative count", -66, API.logAddFeatures(conn, log[0], -1, ids));
    assertEquals("fewer than the array", 0, API.logAddFeatures(conn, log[0], 2, ids));
    int[] count = {-1};
    assertEquals(0, API.logCount(conn, count, log[0]));
    assertEquals(2, count[0]);
    assertEquals(0, API.logClose(conn, log[0]));
  }

  @Test
  public void shortOutArraysGetNothingAndNothingHappens() {
    String name = TestSupport.uniqueName("SHORT");
    assertEquals(-66, API.logNew(conn, name, table(), MODE_CREATE, true, new long[0]));
    assertTrue("no log file made", API.logsGetByName(conn, name, newInfo()) < 0);
    String logged = makeLog(3, 1);

    double[] extent = {9, 9, 9, 9, 9};
    assertEquals(-66, API.logExtent(logged, new String[] {table()}, "", extent, conn));
    assertEquals(-66, API.logsExtent(logged, new String[] {table()}, "", extent, conn));
    assertArrayEquals(new double[] {9, 9, 9, 9, 9}, extent, 0);
    long info = newInfo();
    assertEquals(0, API.logsGetByName(conn, logged, info));
    String[] none = new String[0];
    int[] noInts = new int[0];
    long[] noLongs = new long[0];
    int[] results = {API.logSort(conn, logged, noInts), API.logCount(conn, noInts, 1), API.logsCount(conn, 1, noInts),
                     API.logsCountIDs(conn, info, noInts), API.logsSort(conn, logged, noInts),
                     API.logMakeName(conn, none), API.logsMakeName(conn, none), API.logiNew(noLongs),
                     API.logiGetID(noLongs, info), API.logiGetName(none, info),
                     API.logiGetPersistence(noInts, info), API.logiGetSpatialCol(none, info),
                     API.logiGetTableName(none, info), API.logiGetType(noInts, info),
                     API.logsOpen(conn, info, MODE_READ, noLongs)};
    for (int i = 0; i < results.length; ++i) assertEquals("case " + i, -66, results[i]);
  }

  @Test
  public void clientFailuresLeaveTheOutArraysAsSet() {
    long wrongKind = conn;  // a connection is no log-file info
    long[] longs = {77};
    int[] ints = {77};
    String[] texts = {"kept"};
    double[] extent = {7, 7, 7, 7, 7, 7};
    int[] results = {API.logNew(conn, TestSupport.uniqueName("L"), "NO_SUCH_TABLE", MODE_CREATE, true, longs),
                     API.logsOpen(conn, wrongKind, MODE_READ, longs), API.logiGetID(longs, wrongKind),
                     API.logiGetName(texts, wrongKind), API.logiGetTableName(texts, wrongKind),
                     API.logiGetSpatialCol(texts, wrongKind), API.logiGetType(ints, wrongKind),
                     API.logExtent(TestSupport.uniqueName("NONE"), new String[] {table()}, "", extent, conn),
                     API.logsExtent(TestSupport.uniqueName("NONE"), new String[] {table()}, "", extent, conn)};
    for (int i = 0; i < results.length; ++i) assertTrue("case " + i + ": " + results[i], results[i] < 0);
    assertEquals(77, longs[0]);
    assertEquals(77, ints[0]);
    assertEquals("kept", texts[0]);
    assertArrayEquals(new double[] {7, 7, 7, 7, 7, 7}, extent, 0);
  }

  @Test
  public void namesArriveAsModifiedUtf8() {
    long info = newInfo();
    // 37 characters outside the basic plane are 222 bytes in modified UTF-8 and fit the
    // 226-byte name; 38 are 228 bytes and do not (in standard UTF-8 they would be 152).
    assertEquals(0, API.logiSetName(SMILE.repeat(37), info));
    String[] name = {null};
    assertEquals(0, API.logiGetName(name, info));
    assertEquals(SMILE.repeat(37), name[0]);
    assertEquals(-66, API.logiSetName(SMILE.repeat(38), info));
    assertEquals(0, API.logiSetTargetObject(1, "T\u00e4ble", null, info));
    assertEquals(0, API.logiGetTableName(name, info));
    assertEquals("T\u00e4ble", name[0]);
  }

  @Test
  public void bothExtentNativesWriteSixValues() {
    String name = makeLog(1, 2);
    double[] extent = {7, 7, 7, 7, 7, 7}, again = {8, 8, 8, 8, 8, 8};
    assertEquals(0, API.logExtent(name, new String[] {table()}, "", extent, conn));
    assertEquals(0, API.logsExtent(name, new String[] {table()}, "", again, conn));
    assertArrayEquals(extent, again, 0);
    for (double v : extent) assertNotEquals(Arrays.toString(extent), 7, v, 0);
  }

  @Test
  public void tooManyQueryColumnsAreRefusedBeforeTheClient() {
    String[] columns = new String[40000];
    Arrays.fill(columns, "ID");
    assertEquals(-66, API.streamQueryLogfile("L", columns, new String[] {table()}, "", 0));
  }

  // ---- run in child JVMs: a null argument ends the process naming it ----
  static void nullLogName() { API.logNew(0, null, "T", MODE_CREATE, true, new long[1]); }
  static void nullTable() { API.logNew(0, "L", null, MODE_CREATE, true, new long[1]); }
  static void nullDeleteName() { API.logsDelete(0, null); }
  static void nullSortName() { API.logSort(0, null, new int[1]); }
  static void nullOldName() { API.logCopy(0, null, "B"); }
  static void nullNewName() { API.logsCopy(0, "A", null); }
  static void nullFirst() { API.logUnion(0, null, "B", "C"); }
  static void nullSecond() { API.logsDifference(0, "A", null, "C"); }
  static void nullResult() { API.logIntersect(0, "A", "B", null); }
  static void nullIds() { API.logAddFeatures(0, 1, 0, null); }
  static void nullInfoName() { API.logiSetName(null, 0); }
  static void nullTargetTable() { API.logiSetTargetObject(1, null, null, 0); }
  static void nullLayerColumn() { API.logiSetTargetObject(2, "T", null, 0); }
  static void nullOwner() { API.logsGetByOwner(0, null, new ArrayList<>()); }
  static void nullByTable() { API.logsGetByTable(0, "O", null, new ArrayList<>()); }
  static void nullGetName() { API.logsGetByName(0, null, 0); }
  static void nullIdList() { API.logsGetIDList(0, 1, 5, null); }
  static void nullWhere() { API.logExtent("L", new String[] {"T"}, null, new double[6], 0); }
  static void nullExtentTable() {
    API.logsExtent("L", new String[] {null}, "", new double[6], TestSupport.connect());  // constructs need one
  }
  static void nullLogfile() { API.streamQueryLogfile(null, new String[] {"ID"}, new String[] {"T"}, "", 0); }
  static void nullColumns() { API.streamQueryLogfile("L", null, new String[] {"T"}, "", 0); }
  static void nullColumn() { API.streamQueryLogfile("L", new String[] {"ID", null}, new String[] {"T"}, "", 0); }

  @Test
  public void aNullArgumentEndsTheProcessNamingIt() throws Exception {
    String[][] cases = {{"nullLogName", "clogname"}, {"nullTable", "ctable"}, {"nullDeleteName", "clogname"},
                        {"nullSortName", "clogname"}, {"nullOldName", "coldlogname"},
                        {"nullNewName", "cnewlogname"}, {"nullFirst", "clogname1"}, {"nullSecond", "clogname2"},
                        {"nullResult", "clogname12"}, {"nullIds", "fids"}, {"nullInfoName", "cname"},
                        {"nullTargetTable", "ctabname"}, {"nullLayerColumn", "cspatialcol"},
                        {"nullOwner", "cowner"}, {"nullByTable", "ctabname"}, {"nullGetName", "clogname"},
                        {"nullIdList", "arrayListCls"}, {"nullWhere", "cons->where"},
                        {"nullExtentTable", "cons->tables[j]"}, {"nullLogfile", "clogfile"},
                        {"nullColumns", "ccolumns"}, {"nullColumn", "ccolumns[j]"}};
    for (String[] c : cases) TestSupport.assertAssertionExit(TestSupport.runInChild(LogTest.class, c[0]), c[1]);
  }
}

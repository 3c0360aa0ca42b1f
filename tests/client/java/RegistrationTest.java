import static org.junit.Assert.assertArrayEquals;
import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertTrue;

import com.tuvo.gvb.client.API;
import java.time.Duration;
import java.time.LocalDateTime;
import java.util.ArrayList;
import java.util.List;
import org.junit.After;
import org.junit.Before;
import org.junit.Test;

/**
 * Registration natives: registrations created, read, listed, altered and deleted through the
 * regs family, the regi record's accessors, and their failure rows.
 */
public class RegistrationTest {
  private static final String SMILE = "\uD83D\uDE00";  // six bytes in modified UTF-8, four in UTF-8

  private long conn;
  private final List<Long> infos = new ArrayList<>();

  @Before
  public void open() { conn = TestSupport.connect(); }

  @After
  public void close() {
    for (long info : infos) API.regiFin(info);
    API.connectionFin(conn);
  }

  private long newInfo() {
    long[] out = {0};
    assertEquals("regiNew", 0, API.regiNew(out));
    infos.add(out[0]);
    return out[0];
  }

  /** A new table OBJECTID INTEGER, NAME VARCHAR(40), registered as tables are. */
  private String makeTable() {
    String table = TestSupport.uniqueName("REG");
    assertEquals("tablesCreate " + table, 0,
                 API.tablesCreate(table, "", new String[] {"OBJECTID", "NAME"}, new int[] {2, 5},
                                  new int[] {0, 40}, new int[] {0, 0}, new int[] {1, 1}, conn));
    return table;
  }

  private static boolean listed(List<Object> list, String table) {
    for (Object o : list)
      if (o instanceof String && ((String) o).endsWith("." + table)) return true;
    return false;
  }

  @Test
  public void aRegistrationIsReadAlteredListedDeletedAndCreatedAgain() {
    String table = makeTable();
    long info = newInfo();
    assertEquals(0, API.regsGetInfo(conn, info, table));
    int[] id = {-1}, access = {-1}, type = {-1}, flag = {-1};
    assertEquals(0, API.regiGetID(id, info));
    assertTrue("an id: " + id[0], id[0] > 0);
    String[] text = {null};
    assertEquals(0, API.regiGetTableName(text, info));
    assertTrue(text[0] + ": database, owner and table", text[0].endsWith(".GVB." + table));
    assertEquals(0, API.regiGetAccess(access, info));
    assertTrue("the owner's rights: " + access[0], (access[0] & 0x1e) == 0x1e);
    assertEquals(0, API.regiHasLayer(flag, info));
    assertEquals(0, flag[0]);
    assertEquals(0, API.regiIsMV(flag, info));
    assertEquals(0, flag[0]);

    // The registration date: a moment ago, in local time, six fields.
    int[] date = {-1, -1, -1, -1, -1, -1, 99};
    assertEquals(0, API.regiGetRegDate(date, info));
    assertEquals("only six fields", 99, date[6]);
    LocalDateTime registered = LocalDateTime.of(1900 + date[5], date[4] + 1, date[3], date[2], date[1], date[0]);
    long minutes = Math.abs(Duration.between(registered, LocalDateTime.now()).toMinutes());
    assertTrue(registered + " is now", minutes < 10);

    // A description outside ASCII goes to the server and comes back by id.
    String description = "Gr\u00f6\u00dfe \u2603 owners";
    assertEquals(0, API.regiSetDescr(description, info));
    assertEquals(0, API.regsAlter(conn, info));
    long byId = newInfo();
    assertEquals(0, API.regsGetInfoByID(conn, byId, id[0]));
    assertEquals(0, API.regiGetDescr(text, byId));
    assertEquals(description, text[0]);
    // The id's high 32 bits are not the client's.
    assertEquals(0, API.regsGetInfoByID(conn, byId, (5L << 32) | id[0]));

    ArrayList<Object> list = new ArrayList<>(List.of("kept"));
    assertEquals(0, API.regsGetInfoList(conn, list));
    assertEquals("kept", list.get(0));
    assertTrue(list.toString(), listed(list, table) && listed(list, TestSupport.layerTable()));

    // The fixture layer's table has a layer.
    long layer = newInfo();
    assertEquals(0, API.regsGetInfo(conn, layer, TestSupport.layerTable()));
    assertEquals(0, API.regiHasLayer(flag, layer));
    assertEquals(1, flag[0]);

    assertEquals(0, API.regsDelete(conn, table));
    id[0] = -1;
    assertTrue(API.regsGetInfo(conn, newInfo(), table) < 0);
    list.clear();
    assertEquals(0, API.regsGetInfoList(conn, list));
    assertTrue(list.toString(), !listed(list, table));

    // Registered again with a row-id column that the user keeps.
    long fresh = newInfo();
    assertEquals(0, API.regiSetTableName(table, fresh));
    assertEquals(0, API.regiSetRowIDCol("OBJECTID", 2, fresh));
    assertEquals(0, API.regsCreate(conn, fresh));
    long read = newInfo();
    assertEquals(0, API.regsGetInfo(conn, read, table));
    assertEquals(0, API.regiGetRowIDColName(text, read));
    assertEquals("OBJECTID", text[0]);
    assertEquals(0, API.regiGetRowIDColType(type, read));
    assertEquals(2, type[0]);
  }

  @Test
  public void theRecordsAccessors() {
    long info = newInfo();
    // No row-id column yet: type 3 and an empty name.
    String[] text = {"kept"};
    int[] value = {-1};
    assertEquals(0, API.regiGetRowIDColName(text, info));
    assertEquals("", text[0]);
    assertEquals(0, API.regiGetRowIDColType(value, info));
    assertEquals(3, value[0]);

    // Longs pass their low 32 bits: a minimum id of 0 is refused, 5 kept for system row ids.
    assertEquals(-66, API.regiSetMinID(1L << 32, info));
    assertEquals(0, API.regiSetRowIDCol("OBJECTID", (7L << 32) | 1, info));
    assertEquals(0, API.regiGetRowIDColType(value, info));
    assertEquals(1, value[0]);
    assertEquals(0, API.regiSetMinID((3L << 32) | 5, info));
    assertEquals(0, API.regiGetMinID(value, info));
    assertEquals(5, value[0]);
    assertEquals("type 4 is not the client's", -66, API.regiSetRowIDCol("OBJECTID", 4, info));

    assertEquals(0, API.regiSetKeyword("DEFAULTS", info));
    assertEquals(0, API.regiGetKeyword(text, info));
    assertEquals("DEFAULTS", text[0]);

    int[] flag = {-1};
    assertEquals(0, API.regiSetMV(true, info));
    assertEquals(0, API.regiIsMV(flag, info));
    assertEquals(1, flag[0]);
    assertEquals(0, API.regiSetMV(false, info));
    assertEquals(0, API.regiIsMV(flag, info));
    assertEquals(0, flag[0]);

    // Another kind of record: the yes/no natives write 0 and answer 0.
    long[] log = {0};
    assertEquals(0, API.logiNew(log));
    try {
      for (int i = 0; i < 2; ++i) {
        flag[0] = 9;
        assertEquals(0, i == 0 ? API.regiIsMV(flag, log[0]) : API.regiHasLayer(flag, log[0]));
        assertEquals(0, flag[0]);
      }
    } finally {
      API.logiFin(log[0]);
    }
  }

  @Test
  public void textsArriveAsModifiedUtf8() {
    long info = newInfo();
    // Ten characters outside the basic plane are 60 bytes in modified UTF-8 and fit the
    // 64-byte description; eleven are 66 and do not (in standard UTF-8 they would be 44).
    assertEquals(0, API.regiSetDescr(SMILE.repeat(10), info));
    String[] text = {null};
    assertEquals(0, API.regiGetDescr(text, info));
    assertEquals(SMILE.repeat(10), text[0]);
    assertEquals(-66, API.regiSetDescr(SMILE.repeat(11), info));
    assertEquals(0, API.regiGetDescr(text, info));
    assertEquals("the refusal kept the old text", SMILE.repeat(10), text[0]);
  }

  @Test
  public void shortOutArraysGetNothing() {
    long info = newInfo();
    assertEquals(0, API.regsGetInfo(conn, info, TestSupport.layerTable()));
    int[] five = {1, 2, 3, 4, 5};
    assertEquals(-66, API.regiGetRegDate(five, info));
    assertArrayEquals(new int[] {1, 2, 3, 4, 5}, five);
    int[] noInts = new int[0];
    String[] none = new String[0];
    int[] results = {API.regiNew(new long[0]), API.regiGetAccess(noInts, info), API.regiGetDescr(none, info),
                     API.regiGetID(noInts, info), API.regiGetKeyword(none, info), API.regiGetMinID(noInts, info),
                     API.regiGetRowIDColName(none, info), API.regiGetRowIDColType(noInts, info),
                     API.regiGetTableName(none, info), API.regiIsMV(noInts, info),
                     API.regiHasLayer(noInts, info)};
    for (int i = 0; i < results.length; ++i) assertEquals("case " + i, -66, results[i]);
  }

  @Test
  public void clientFailuresLeaveTheOutArraysAsSet() {
    long[] log = {0};
    assertEquals(0, API.logiNew(log));
    long wrongKind = log[0];  // a log-file info is no registration info
    try {
      int[] ints = {77, 77, 77, 77, 77, 77};
      String[] texts = {"kept"};
      int[] results = {API.regiGetAccess(ints, wrongKind), API.regiGetDescr(texts, wrongKind),
                       API.regiGetID(ints, wrongKind), API.regiGetKeyword(texts, wrongKind),
                       API.regiGetMinID(ints, wrongKind), API.regiGetRegDate(ints, wrongKind),
                       API.regiGetRowIDColName(texts, wrongKind), API.regiGetRowIDColType(ints, wrongKind),
                       API.regiGetTableName(texts, wrongKind)};
      for (int i = 0; i < results.length; ++i) assertTrue("case " + i + ": " + results[i], results[i] < 0);
      assertArrayEquals(new int[] {77, 77, 77, 77, 77, 77}, ints);
      assertEquals("kept", texts[0]);

      ArrayList<Object> list = new ArrayList<>(List.of("kept"));
      assertTrue(API.regsGetInfo(conn, newInfo(), TestSupport.uniqueName("NO_SUCH_TABLE")) < 0);
      assertTrue(API.regsGetInfoList(0, list) < 0);
      assertEquals(List.of("kept"), list);
    } finally {
      API.logiFin(wrongKind);
    }
  }

  @Test
  public void aUserWithoutRegistrationsGetsAnUnchangedList() {
    long plain = TestSupport.connect(TestSupport.plainUser(), TestSupport.plainPassword());
    try {
      ArrayList<Object> list = new ArrayList<>(List.of("kept"));
      assertEquals(0, API.regsGetInfoList(plain, list));
      assertEquals(List.of("kept"), list);
    } finally {
      API.connectionFin(plain);
    }
  }

  // ---- run in child JVMs: a null argument ends the process naming it ----
  static void nullDescription() { API.regiSetDescr(null, 0); }
  static void nullTableName() { API.regiSetTableName(null, 0); }
  static void nullKeyword() { API.regiSetKeyword(null, 0); }
  static void nullRowIdColumn() { API.regiSetRowIDCol(null, 3, 0); }
  static void nullInfoTable() { API.regsGetInfo(0, 0, null); }
  static void nullDeleteTable() { API.regsDelete(0, null); }
  static void nullList() { API.regsGetInfoList(0, null); }

  @Test
  public void aNullArgumentEndsTheProcessNamingIt() throws Exception {
    String[][] cases = {{"nullDescription", "cv"}, {"nullTableName", "cv"}, {"nullKeyword", "cv"},
                        {"nullRowIdColumn", "cv"}, {"nullInfoTable", "ctabname"}, {"nullDeleteTable", "ctable"},
                        {"nullList", "arrayListCls"}};
    for (String[] c : cases)
      TestSupport.assertAssertionExit(TestSupport.runInChild(RegistrationTest.class, c[0]), c[1]);
  }
}

import static org.junit.Assert.assertArrayEquals;
import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertFalse;
import static org.junit.Assert.assertTrue;

import com.tuvo.gvb.client.API;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Paths;
import java.util.Arrays;
import java.util.List;
import org.junit.AfterClass;
import org.junit.BeforeClass;
import org.junit.Test;

/** Shape natives: building, reading, editing and combining shapes, and their failure rows. */
public class ShapeTest {
  private static long conn;

  @BeforeClass
  public static void connect() {
    conn = TestSupport.connect();  // the client's shapes work while the process holds a connection
  }

  @AfterClass
  public static void close() {
    API.connectionFin(conn);
  }

  // ---- run in child JVMs: a null array argument ends the process naming it ----
  static void nullXyOfGenPoint() { API.shapeGenPoint(null, null, null, 0); }
  static void nullOffsetsOfGenLine() { API.shapeGenLine(null, new double[4], null, null, 0); }
  static void nullXyOfAllCoords() { API.shapeAllCoords(0, null, null, null, 0); }
  static void nullXyOfCoords() { API.shapeCoords(1, 0, null, null, null, 0); }
  static void nullPointsOfAddIsland() { API.shapeAddIsland(null, 0); }
  static void nullEnvelopeOfClip() { API.shapeClip(0, null, 0); }

  @Test
  public void aNullArrayEndsTheProcessNamingIt() throws Exception {
    String[][] cases = {{"nullXyOfGenPoint", "cxys"}, {"nullOffsetsOfGenLine", "coff"},
                        {"nullXyOfAllCoords", "cxys"}, {"nullXyOfCoords", "cxys"},
                        {"nullPointsOfAddIsland", "pnts"}, {"nullEnvelopeOfClip", "pnts"}};
    for (String[] c : cases)
      TestSupport.assertAssertionExit(TestSupport.runInChild(ShapeTest.class, c[0]), c[1]);
  }

  @Test
  public void aSquaresCountsTypeAndMeasures() {
    long s = ShapeSupport.square(0, 0, 10);
    try {
      int[] parts = {-1}, subparts = {-1}, type = {-1}, flag = {-1};
      assertEquals(0, API.shapeAllPartCounts(parts, subparts, s));
      assertArrayEquals(new int[] {1, 1}, new int[] {parts[0], subparts[0]});
      assertEquals(0, API.shapeType(type, s));
      assertEquals("an area", 8, type[0]);
      assertEquals(5, ShapeSupport.pointCount(s));
      assertEquals(100, ShapeSupport.area(s), 1e-9);
      double[] length = {0};
      assertEquals(0, API.shapeLength(0, length, s));
      assertEquals(40, length[0], 1e-9);
      double[] extent = ShapeSupport.filled(5);
      assertEquals(0, API.shapeExtent(0, extent, s));
      assertArrayEquals(new double[] {0, 0, 10, 10, ShapeSupport.SENTINEL}, extent, 1e-9);
      assertEquals(0, API.shapeIs3D(flag, s));
      assertEquals(0, flag[0]);
      assertEquals(0, API.shapeIsAnno(flag, s));
      assertEquals(0, flag[0]);
    } finally {
      ShapeSupport.fin(s);
    }
  }

  @Test
  public void zAndMeasuresGoInAndComeBack() {
    long s = ShapeSupport.shape();
    try {
      double[] xy = {1, 1, 4, 5, 8, 1};
      assertEquals(0, API.shapeGenSimpleLine(new int[] {0}, xy, new double[] {10, 20, 30}, new double[] {0, 5, 10}, s));
      int[] flag = {-1};
      assertEquals(0, API.shapeIs3D(flag, s));
      assertEquals(1, flag[0]);
      assertEquals(0, API.shapeIsMeas(flag, s));
      assertEquals(1, flag[0]);
      double[] range = ShapeSupport.filled(2);
      assertEquals(0, API.shapeZRange(0, range, s));
      assertArrayEquals(new double[] {10, 30}, range, 1e-6);
      assertEquals(0, API.shapeMRange(0, range, s));
      assertArrayEquals(new double[] {0, 10}, range, 1e-6);
      double[] z = ShapeSupport.filled(4), m = ShapeSupport.filled(3), out = ShapeSupport.filled(6);
      assertEquals(0, API.shapeAllCoords(0, out, z, m, s));
      assertArrayEquals(xy, out, 1e-6);
      assertArrayEquals("a longer array keeps its further elements", new double[] {10, 20, 30, ShapeSupport.SENTINEL},
                        z, 1e-6);
      assertArrayEquals(new double[] {0, 5, 10}, m, 1e-6);
    } finally {
      ShapeSupport.fin(s);
    }
  }

  @Test
  public void coordinatesComeOutInTheOrderAsked() {
    long line = ShapeSupport.line(0, 0, 5, 5, 10, 0);
    long ring = ShapeSupport.polygon(0, 0, 0, 10, 10, 10, 10, 0, 0, 0);
    try {
      // A three-point line read into six doubles without z.
      double[] xy = new double[6];
      assertEquals(0, API.shapeAllCoords(0, xy, null, null, line));
      assertArrayEquals(new double[] {0, 0, 5, 5, 10, 0}, xy, 1e-9);
      // Orders 1 and 2 turn a ring opposite ways; any other code reads it as order 0 does.
      double[][] byOrder = new double[4][10];
      int[] orders = {0, 1, 2, 7};
      for (int i = 0; i < orders.length; ++i)
        assertEquals(0, API.shapeCoords(1, orders[i], byOrder[i], null, null, ring));
      assertArrayEquals(byOrder[0], byOrder[3], 0);
      assertFalse(Arrays.equals(byOrder[1], byOrder[2]));
      assertTrue(Arrays.equals(byOrder[0], byOrder[1]) || Arrays.equals(byOrder[0], byOrder[2]));
    } finally {
      ShapeSupport.fin(line, ring);
    }
  }

  @Test
  public void partAndSubpartOffsetsOfATwoPartShape() {
    long s = ShapeSupport.shape();
    try {
      double[] xy = {0, 0, 1, 1, 2, 0, 5, 5, 6, 6};
      assertEquals(0, API.shapeGenLine(new int[] {0, 3}, xy, null, null, s));
      int[] parts = ShapeSupport.filledInts(3), subparts = ShapeSupport.filledInts(2);
      double[] out = new double[10];
      assertEquals(0, API.shapeAllCoordsAndOffsets(0, parts, subparts, out, null, null, s));
      assertArrayEquals(new int[] {0, 3, -7}, parts);
      assertArrayEquals(new int[] {0, 3}, subparts);
      assertArrayEquals(xy, out, 1e-9);
      double[] second = new double[4];
      assertEquals(0, API.shapeCoords(2, 0, second, null, null, s));
      assertArrayEquals(new double[] {5, 5, 6, 6}, second, 1e-9);
    } finally {
      ShapeSupport.fin(s);
    }
  }

  @Test
  public void generatorsTakeWholePointsOnly() {
    long s = ShapeSupport.shape();
    try {
      // Five doubles are two points: the last double is left out.
      assertEquals(0, API.shapeGenPoint(new double[] {1, 2, 3, 4, 99}, null, null, s));
      assertEquals(2, ShapeSupport.pointCount(s));
      assertArrayEquals(new double[] {1, 2, 3, 4}, ShapeSupport.coords(s), 1e-9);
      assertEquals(0, API.shapeGenRect(new double[] {1, 2, 4, 6}, s));
      assertEquals(12, ShapeSupport.area(s), 1e-9);
      assertEquals(0, API.shapeGenCircle(new double[] {50, 50, 10}, 32, s));
      assertEquals(Math.PI * 100, ShapeSupport.area(s), 5);
      assertEquals(0, API.shapeGenNil(s));
      assertEquals(0, ShapeSupport.pointCount(s));
    } finally {
      ShapeSupport.fin(s);
    }
  }

  @Test
  public void shortOutArraysAnswerMinus66AndWriteNothing() {
    long line = ShapeSupport.line(0, 0, 5, 5, 10, 0);
    long square = ShapeSupport.square(0, 0, 10);
    try {
      double[] d = ShapeSupport.filled(3);
      int[] i = ShapeSupport.filledInts(1), empty = new int[0];
      boolean[] none = new boolean[0];
      Object[] noObject = new Object[0];
      long[] noHandle = new long[0];
      ShapeSupport.Call[] calls = {
          () -> API.shapeExtent(0, d, square),
          () -> API.shapeLabel(Arrays.copyOf(d, 1), square),
          () -> API.shapeZRange(0, Arrays.copyOf(d, 1), line),
          () -> API.shapeAllCoords(0, Arrays.copyOf(d, 0), null, null, line),
          () -> API.shapeAllCoords(0, new double[6], d, Arrays.copyOf(d, 2), line),
          () -> API.shapeAllCoords(0, d, null, null, line),
          () -> API.shapeAllCoordsAndOffsets(0, empty, null, new double[6], null, null, line),
          () -> API.shapeAllCoordsAndOffsets(0, null, empty, new double[6], null, null, line),
          () -> API.shapeCoords(1, 0, d, null, null, line),
          () -> API.shapePartCount(empty, line),
          () -> API.shapeAllPartCounts(i, empty, line),
          () -> API.shapeDistance(line, false, new double[0], square),
          () -> API.shapeFindRel(line, empty, square),
          () -> API.shapeIsEqual(line, none, square),
          () -> API.shapeIntersect(line, noObject, square),
          () -> API.shapeNew(noHandle),
      };
      for (int k = 0; k < calls.length; ++k) {
        assertEquals("case " + k, -66, calls[k].run());
        assertArrayEquals("case " + k, ShapeSupport.filled(3), d, 0);
        assertArrayEquals("case " + k, new int[] {-7}, i);
      }
    } finally {
      ShapeSupport.fin(line, square);
    }
  }

  @Test
  public void countsThatDisagreeWithTheirArraysAnswerMinus66AndChangeNothing() {
    long s = ShapeSupport.line(0, 0, 5, 5, 10, 0);
    try {
      double[] before = ShapeSupport.coords(s);
      ShapeSupport.Call[] calls = {
          () -> API.shapeGenPoint(new double[] {1, 1, 2, 2}, new double[1], null, s),
          () -> API.shapeGenLine(new int[] {0}, new double[] {1, 1, 2, 2}, null, new double[1], s),
          () -> API.shapeGenRect(new double[3], s),
          () -> API.shapeGenCircle(new double[2], 16, s),
          () -> API.shapeGenEllipse(new double[4], 16, s),
          () -> API.shapeClip(s, new double[3], s),
          () -> API.shapeDelPoint(new double[3], s),
          () -> API.shapeMovePoint(new double[7], s),
          () -> API.shapeDelPath(new double[11], s),
          () -> API.shapeChangePath(new double[11], s),
          () -> API.shapeRepPathArc(new double[11], 0, 0, 0, s),
          () -> API.shapeDelIsland(new double[1], s),
          () -> API.shapeExtLine(new double[3], s),
      };
      for (int k = 0; k < calls.length; ++k) {
        assertEquals("case " + k, -66, calls[k].run());
        assertArrayEquals("case " + k, before, ShapeSupport.coords(s), 0);
      }
    } finally {
      ShapeSupport.fin(s);
    }
  }

  @Test
  public void aFailedClientCallLeavesTheOutArraysAsSet() {
    long s = ShapeSupport.square(0, 0, 10);
    try {
      double[] d = ShapeSupport.filled(4);
      int[] i = ShapeSupport.filledInts(1);
      Object[] found = {"kept"};
      ShapeSupport.Call[] calls = {
          () -> API.shapeArea(99, d, s),
          () -> API.shapeExtent(99, d, s),
          () -> API.shapeCoords(99, 0, d, null, null, s),
          () -> API.shapeSubpartCount(99, i, s),
          () -> API.shapeFindRel(0, i, s),
          () -> API.shapeIntersect(0, found, s),
          () -> API.shapeType(i, 0),
      };
      for (int k = 0; k < calls.length; ++k) {
        assertTrue("case " + k, calls[k].run() < 0);
        assertArrayEquals("case " + k, ShapeSupport.filled(4), d, 0);
        assertArrayEquals("case " + k, new int[] {-7}, i);
        assertEquals("case " + k, "kept", found[0]);
      }
    } finally {
      ShapeSupport.fin(s);
    }
  }

  @Test
  public void relationsAreTheClientsAnswers() throws Exception {
    List<String> lines = Files.readAllLines(
        Paths.get(TestSupport.env("GVB_SOURCE_DIR"), "tests/client/java/shape_relation_cases.txt"), StandardCharsets.UTF_8);
    int cases = 0;
    for (String line : lines) {
      if (line.isEmpty() || line.startsWith("#")) continue;
      String[] f = line.split(";");
      long a = ShapeSupport.parse(f[1]), b = ShapeSupport.parse(f[2]);
      try {
        StringBuilder answer = new StringBuilder();
        for (int k = 0; k < 7; ++k) {
          boolean[] out = {true};
          boolean[] flipped = {false};
          int rc1 = relation(k, b, out, a), rc2 = relation(k, b, flipped, a);
          assertEquals(f[0], 0, rc1);
          assertEquals(f[0], 0, rc2);
          assertEquals("always written: " + f[0], out[0], flipped[0]);
          answer.append(' ').append(out[0] ? 1 : 0);
        }
        assertEquals(f[0], f[3], answer.toString());
        int[] mask = {-7};
        assertEquals(0, API.shapeFindRel(b, mask, a));
        assertEquals(f[0], Integer.parseInt(f[4].trim()), mask[0]);
        double[] distance = {ShapeSupport.SENTINEL};
        assertEquals(0, API.shapeDistance(b, true, distance, a));
        assertEquals(f[0], Double.parseDouble(f[5].trim()), distance[0], 1e-4);
      } finally {
        ShapeSupport.fin(a, b);
      }
      ++cases;
    }
    assertTrue(cases >= 10);
  }

  private static int relation(int k, long other, boolean[] out, long shape) {
    switch (k) {
      case 0: return API.shapeIsTouching(other, out, shape);
      case 1: return API.shapeIsWithin(other, out, shape);
      case 2: return API.shapeIsOverlapping(other, out, shape);
      case 3: return API.shapeIsEqual(other, out, shape);
      case 4: return API.shapeIsDisjoint(other, out, shape);
      case 5: return API.shapeIsCrossing(other, out, shape);
      default: return API.shapeIsContaining(other, out, shape);
    }
  }

  @Test
  public void aCopyIsEqualAndABadHandleReadsAsNo() {
    long s = ShapeSupport.square(0, 0, 10), copy = ShapeSupport.shape();
    try {
      assertEquals(0, API.shapeCopy(s, copy));
      boolean[] out = {false};
      assertEquals(0, API.shapeIsEqual(copy, out, s));
      assertTrue(out[0]);
      assertEquals(0, API.shapeIsEqual(0, out, s));
      assertFalse(out[0]);
      int[] flag = {-7};
      assertEquals(0, API.shapeIs3D(flag, 0));
      assertEquals(0, flag[0]);
    } finally {
      ShapeSupport.fin(s, copy);
    }
  }

  @Test
  public void severalResultsAreShapesOfTheirOwn() {
    long a = ShapeSupport.square(0, 0, 10), b = ShapeSupport.square(5, 5, 10), far = ShapeSupport.square(50, 50, 5);
    long only1 = ShapeSupport.shape(), only2 = ShapeSupport.shape();
    try {
      Object[] out = {null};
      assertEquals(0, API.shapeIntersect(far, out, a));
      assertArrayEquals("disjoint squares", new long[0], (long[]) out[0]);

      assertEquals(0, API.shapeIntersect(b, out, a));
      long[] shared = (long[]) out[0];
      assertEquals(1, shared.length);
      assertEquals(25, ShapeSupport.area(shared[0]), 1e-9);

      out[0] = null;
      assertEquals(0, API.shapeOverlay(b, only1, only2, out, a));
      long[] common = (long[]) out[0];
      assertEquals(75, ShapeSupport.area(only1), 1e-9);
      assertEquals(75, ShapeSupport.area(only2), 1e-9);
      double sum = 0;
      for (long c : common) sum += ShapeSupport.area(c);
      assertEquals(25, sum, 1e-9);
      ShapeSupport.fin(common);
      ShapeSupport.fin(shared);
    } finally {
      ShapeSupport.fin(a, b, far, only1, only2);
    }
  }

  @Test
  public void eachOfSeveralResultsIsChangedAndFreedOnItsOwn() {
    long[] along = new long[0];
    long s = ShapeSupport.shape();
    try {
      // A bar over one square and up to the other meets them in an area and a line.
      assertEquals(0, API.shapeGenPolygon(new int[] {0, 5}, new double[] {0, 0, 10, 0, 10, 10, 0, 10, 0, 0, 20, 0, 30,
                                                                          0, 30, 10, 20, 10, 20, 0}, null, null, s));
      long bar = ShapeSupport.polygon(5, 0, 20, 0, 20, 10, 5, 10, 5, 0);
      Object[] out = {null};
      assertEquals(0, API.shapeIntersect(bar, out, s));
      ShapeSupport.fin(bar);
      along = (long[]) out[0];
      assertEquals(2, along.length);
      assertEquals(50, ShapeSupport.area(along[0]) + ShapeSupport.area(along[1]), 1e-9);
      for (long found : along) {
        assertEquals(0, API.shapeGenRect(new double[] {1, 1, 2, 3}, found));
        assertEquals(2, ShapeSupport.area(found), 1e-9);
      }
      for (int k = along.length - 1; k >= 0; --k) API.shapeFin(along[k]);
      along = new long[0];
    } finally {
      ShapeSupport.fin(along);
      ShapeSupport.fin(s);
    }
  }

  @Test
  public void measuresAlongALine() {
    long s = ShapeSupport.shape();
    try {
      assertEquals(0, API.shapeGenSimpleLine(new int[] {0}, new double[] {0, 0, 10, 0, 20, 0}, null,
                                             new double[] {0, 10, 20}, s));
      Object[] out = {null};
      assertEquals(0, API.shapeFindAlong(out, 15, s));
      long[] at = (long[]) out[0];
      assertEquals(1, at.length);
      assertArrayEquals(new double[] {15, 0}, ShapeSupport.coords(at[0]), 1e-6);
      ShapeSupport.fin(at);
      assertEquals(0, API.shapeFindBetween(out, 5, 12, s));
      long[] between = (long[]) out[0];
      assertEquals(1, between.length);
      double[] length = {0};
      assertEquals(0, API.shapeLength(0, length, between[0]));
      assertEquals(7, length[0], 1e-6);
      ShapeSupport.fin(between);
    } finally {
      ShapeSupport.fin(s);
    }
  }

  @Test
  public void islandsComeAndGoByFullPoints() {
    long s = ShapeSupport.polygonIn(ShapeSupport.referenced(), 0, 0, 10, 0, 10, 10, 0, 10, 0, 0);
    try {
      // Five full points and one double more: the island is the five points' closed ring.
      double[] island = {2, 2, 0, 0, 4, 2, 0, 0, 4, 4, 0, 0, 2, 4, 0, 0, 2, 2, 0, 0, 99};
      assertEquals(0, API.shapeAddIsland(island, s));
      assertEquals(2, ShapeSupport.subpartCount(s, 1));
      assertEquals(96, ShapeSupport.area(s), 1e-9);
      assertEquals("no island there", -72, API.shapeDelIsland(new double[] {8, 8}, s));
      assertEquals(96, ShapeSupport.area(s), 1e-9);
      assertEquals(0, API.shapeDelIsland(new double[] {3, 3}, s));
      assertEquals(1, ShapeSupport.subpartCount(s, 1));
      assertEquals(100, ShapeSupport.area(s), 1e-9);
    } finally {
      ShapeSupport.fin(s);
    }
  }

  @Test
  public void aLineGrowsFromEitherEndOnly() {
    long s = ShapeSupport.lineIn(ShapeSupport.referenced(), 0, 0, 10, 0);
    try {
      assertEquals(0, API.shapeExtLine(new double[] {10, 0, 0, 0, 10, 5, 0, 0, 15, 5, 0, 0}, s));
      assertArrayEquals(new double[] {0, 0, 10, 0, 10, 5, 15, 5}, ShapeSupport.coords(s), 1e-9);
      assertEquals(0, API.shapeExtLine(new double[] {0, 0, 0, 0, -0.0, 3, 0, 0}, s));
      assertArrayEquals(new double[] {0, 3, 0, 0, 10, 0, 10, 5, 15, 5}, ShapeSupport.coords(s), 1e-9);
      assertEquals("from a point inside the line", -72, API.shapeExtLine(new double[] {10, 0, 0, 0, 9, 9, 0, 0}, s));
      assertArrayEquals(new double[] {0, 3, 0, 0, 10, 0, 10, 5, 15, 5}, ShapeSupport.coords(s), 1e-9);
    } finally {
      ShapeSupport.fin(s);
    }
  }

  @Test
  public void pointsAndPathsAreEditedByPosition() {
    long s = ShapeSupport.lineIn(ShapeSupport.referenced(), 0, 0, 5, 0, 10, 0, 15, 0);
    try {
      assertEquals(0, API.shapeMovePoint(new double[] {5, 0, 0, 0, 5, 2, 0, 0}, s));
      assertArrayEquals(new double[] {0, 0, 5, 2, 10, 0, 15, 0}, ShapeSupport.coords(s), 1e-9);
      assertEquals(0, API.shapeDelPoint(new double[] {10, 0, 0, 0}, s));
      assertArrayEquals(new double[] {0, 0, 5, 2, 15, 0}, ShapeSupport.coords(s), 1e-9);
      // Exactly three full points: the path between the first two goes, no new points come.
      assertEquals(0, API.shapeChangePath(new double[] {0, 0, 0, 0, 15, 0, 0, 0, 5, 2, 0, 0}, s));
      assertArrayEquals(new double[] {0, 0, 15, 0}, ShapeSupport.coords(s), 1e-9);
      assertEquals(0, API.shapeChangePath(new double[] {0, 0, 0, 0, 15, 0, 0, 0, 7, 7, 0, 0, 5, 5, 0, 0, 10, 5, 0, 0}, s));
      assertArrayEquals(new double[] {0, 0, 5, 5, 10, 5, 15, 0}, ShapeSupport.coords(s), 1e-9);
      assertEquals(0, API.shapeRepPathArc(new double[] {0, 0, 0, 0, 15, 0, 0, 0, 7.5, 7.5, 0, 0}, 1, 2, 3, s));
      assertTrue(ShapeSupport.pointCount(s) > 4);
      double[] extent = new double[4];
      assertEquals(0, API.shapeExtent(0, extent, s));
      assertEquals("the arc passes the third point", 7.5, extent[3], 0.1);
    } finally {
      ShapeSupport.fin(s);
    }
  }

  @Test
  public void derivedShapes() {
    long s = ShapeSupport.polygonIn(ShapeSupport.referenced(), 0, 0, 10, 0, 10, 10, 0, 10, 0, 0);
    long out = ShapeSupport.referenced();
    try {
      assertEquals(0, API.shapeClip(s, new double[] {5, 5, 20, 20}, out));
      assertEquals(25, ShapeSupport.area(out), 1e-9);
      assertEquals(0, API.shapeGenBuffer(s, 1, 8, out));
      assertTrue(ShapeSupport.area(out) > 140);
      assertEquals(0, API.shapeAsLine(s, out));
      int[] type = {-1};
      assertEquals(0, API.shapeType(type, out));
      assertTrue(type[0] == 2 || type[0] == 4);
      double[] label = ShapeSupport.filled(2);
      assertEquals(0, API.shapeLabel(label, s));
      assertTrue(label[0] > 0 && label[0] < 10 && label[1] > 0 && label[1] < 10);
      long other = ShapeSupport.polygonIn(ShapeSupport.referenced(), 20, 0, 30, 0, 30, 10, 20, 10, 20, 0);
      assertEquals(0, API.shapeUnion(s, other, out));
      assertEquals(200, ShapeSupport.area(out), 1e-9);
      ShapeSupport.fin(other);
    } finally {
      ShapeSupport.fin(s, out);
    }
  }
}

import com.tuvo.gvb.client.API;

/**
 * The Java side of bench_java_fetch: the whole point layer fetched through streamFetch, the shape
 * of each row read with streamGetShape and its coordinates with shapeAllCoords, its id with
 * streamGetInteger. The connection facts come in the environment (the password never on a command
 * line); prints per turn "java_seconds: S" and "java_answer: ROWS SUM", the turn's rows (id and
 * coordinates) reduced as bench_compare.h reduces an answer: each row's values mixed one by one
 * (splitmix64's finaliser), the rows' digests summed.
 */
public final class BenchJavaFetch {
  static String env(String name) {
    String value = System.getenv(name);
    if (value == null) throw new IllegalStateException(name + " is not set");
    return value;
  }

  static void check(int rc, String what) {
    if (rc != 0) throw new IllegalStateException(what + ": " + rc);
  }

  static long mix(long v) {
    v += 0x9e3779b97f4a7c15L;
    v = (v ^ (v >>> 30)) * 0xbf58476d1ce4e5b9L;
    v = (v ^ (v >>> 27)) * 0x94d049bb133111ebL;
    return v ^ (v >>> 31);
  }

  public static void main(String[] args) {
    int turns = Integer.parseInt(args.length > 0 ? args[0] : "3");
    long[] out = {0};
    check(API.connectionNew(env("GVB_BENCH_SERVER"), env("GVB_BENCH_INSTANCE"), env("GVB_BENCH_DATABASE"),
                            env("GVB_BENCH_USER"), env("GVBPASSWORD"), out), "connection");
    long conn = out[0];
    check(API.streamNew(conn, out), "stream");
    long stream = out[0];
    check(API.shapeNew(out), "shape");
    long shape = out[0];
    String[] columns = {"SHAPE", "GV_ROW_ID"};
    String[] tables = {env("GVB_BENCH_TABLE")};
    double[] xy = new double[2];
    int[] id = {0};
    for (int turn = 0; turn < turns; ++turn) {
      long rows = 0;
      long sum = 0;
      long start = System.nanoTime();
      check(API.streamQuery(columns, tables, "", stream), "query");
      check(API.streamExecute(stream), "execute");
      int rc;
      while ((rc = API.streamFetch(stream)) == 0) {
        check(API.streamGetShape((short) 1, shape, stream), "shape");
        check(API.shapeAllCoords(0, xy, null, null, shape), "coordinates");
        check(API.streamGetInteger((short) 2, id, stream), "id");
        long row = mix(id[0] & 0xffffffffL);
        row = mix(row ^ Double.doubleToRawLongBits(xy[0]));
        row = mix(row ^ Double.doubleToRawLongBits(xy[1]));
        sum += row;
        ++rows;
      }
      if (rc != 1000) throw new IllegalStateException("fetch: " + rc);
      double seconds = (System.nanoTime() - start) / 1e9;
      check(API.streamClose(true, stream), "close");
      System.out.printf("java_seconds: %.3f%njava_answer: %d %s%n", seconds, rows, Long.toHexString(sum));
    }
    API.shapeFin(shape);
    API.streamFin(stream);
    API.connectionFin(conn);
  }
}

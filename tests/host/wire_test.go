package host

import (
	"crypto/ecdsa"
	"crypto/elliptic"
	"crypto/rand"
	"crypto/tls"
	"crypto/x509"
	"crypto/x509/pkix"
	"encoding/base64"
	"encoding/pem"
	"io"
	"math/big"
	"net"
	"os"
	"path/filepath"
	"reflect"
	"sort"
	"strconv"
	"strings"
	"sync"
	"testing"
	"time"

	"github.com/golang/protobuf/proto"
	descpb "github.com/golang/protobuf/protoc-gen-go/descriptor"
	"github.com/golang/protobuf/ptypes/empty"
	"google.golang.org/grpc"
	"google.golang.org/grpc/codes"
	healthpb "google.golang.org/grpc/health/grpc_health_v1"
	reflectionpb "google.golang.org/grpc/reflection/grpc_reflection_v1alpha"
	"google.golang.org/grpc/status"

	agentproto "tolvexhost/agentproto"
	stdioproto "tolvexhost/stdioproto"
)

// clientIdentity is a host certificate as the framework's hosts make them: a self-signed ECDSA
// certificate for "localhost", good for client and server authentication.
type clientIdentity struct {
	pem  string
	cert tls.Certificate
}

func newClientIdentity(t *testing.T) clientIdentity {
	t.Helper()
	key, err := ecdsa.GenerateKey(elliptic.P256(), rand.Reader)
	if err != nil {
		t.Fatal(err)
	}
	template := &x509.Certificate{
		SerialNumber:          big.NewInt(time.Now().UnixNano()),
		Subject:               pkix.Name{CommonName: "localhost", Organization: []string{"host test"}},
		DNSNames:              []string{"localhost"},
		NotBefore:             time.Now().Add(-time.Minute),
		NotAfter:              time.Now().Add(time.Hour),
		KeyUsage:              x509.KeyUsageDigitalSignature | x509.KeyUsageCertSign,
		ExtKeyUsage:           []x509.ExtKeyUsage{x509.ExtKeyUsageClientAuth, x509.ExtKeyUsageServerAuth},
		BasicConstraintsValid: true,
		IsCA:                  true,
	}
	der, err := x509.CreateCertificate(rand.Reader, template, template, &key.PublicKey, key)
	if err != nil {
		t.Fatal(err)
	}
	return clientIdentity{
		pem:  string(pem.EncodeToMemory(&pem.Block{Type: "CERTIFICATE", Bytes: der})),
		cert: tls.Certificate{Certificate: [][]byte{der}, PrivateKey: key},
	}
}

// serverCert decodes the handshake line's certificate field.
func serverCert(t *testing.T, hs handshake) *x509.Certificate {
	t.Helper()
	der, err := base64.RawStdEncoding.DecodeString(hs.cert)
	if err != nil {
		t.Fatalf("certificate field %q: %v", hs.cert, err)
	}
	cert, err := x509.ParseCertificate(der)
	if err != nil {
		t.Fatalf("certificate field: %v", err)
	}
	return cert
}

// hostTLS is the host's TLS configuration for a plugin that printed hs: its certificate the one
// trusted root, and the given client certificates.
func hostTLS(t *testing.T, hs handshake, certs ...tls.Certificate) *tls.Config {
	roots := x509.NewCertPool()
	roots.AddCert(serverCert(t, hs))
	return &tls.Config{RootCAs: roots, ServerName: "localhost", Certificates: certs}
}

// The handshake line: versions, a socket in the plugin's temporary directory, and a server
// certificate exactly when the host sent one of its own.
func TestHandshakeLine(t *testing.T) {
	host := newClientIdentity(t)
	for _, tc := range []struct {
		name       string
		clientCert *string
	}{
		{"without a client certificate", nil},
		{"with a client certificate", &host.pem},
	} {
		t.Run(tc.name, func(t *testing.T) {
			home := newHome(t)
			home.writeConfig(t, configOptions{})
			launched := time.Now()
			p := launch(t, home, launchOptions{env: map[string]*string{"PLUGIN_CLIENT_CERT": tc.clientCert}})
			hs := p.hs
			if hs.core != "1" || hs.app != "1" || hs.network != "unix" || hs.protocol != "grpc" {
				t.Errorf("handshake %q: want 1|1|unix|<path>|grpc|...", hs.line)
			}
			if filepath.Dir(hs.address) != home.tmpDir() ||
				!strings.HasPrefix(filepath.Base(hs.address), "plugin") {
				t.Errorf("socket %q, want plugin* in %s", hs.address, home.tmpDir())
			}
			if tc.clientCert == nil {
				if hs.cert != "" {
					t.Errorf("certificate field %q without mTLS, want empty", hs.cert)
				}
				return
			}
			if strings.Contains(hs.cert, "=") {
				t.Errorf("certificate field %q keeps base64 padding", hs.cert)
			}
			cert := serverCert(t, hs)
			key, ok := cert.PublicKey.(*ecdsa.PublicKey)
			if !ok || key.Curve != elliptic.P521() {
				t.Errorf("server key %T, want ECDSA on P-521", cert.PublicKey)
			}
			if cert.Subject.CommonName != "localhost" || !reflect.DeepEqual(cert.DNSNames, []string{"localhost"}) ||
				!reflect.DeepEqual(cert.Subject.Organization, []string{certOrganization}) {
				t.Errorf("subject %v, DNS names %v: want localhost of %q", cert.Subject,
					cert.DNSNames, certOrganization)
			}
			wantUsage := x509.KeyUsageDigitalSignature | x509.KeyUsageKeyEncipherment |
				x509.KeyUsageKeyAgreement | x509.KeyUsageCertSign
			if cert.KeyUsage != wantUsage || !cert.BasicConstraintsValid || !cert.IsCA {
				t.Errorf("key usage %b, CA %v/%v: want %b and a CA", cert.KeyUsage,
					cert.BasicConstraintsValid, cert.IsCA, wantUsage)
			}
			ext := append([]x509.ExtKeyUsage(nil), cert.ExtKeyUsage...)
			sort.Slice(ext, func(i, j int) bool { return ext[i] < ext[j] })
			if !reflect.DeepEqual(ext, []x509.ExtKeyUsage{x509.ExtKeyUsageServerAuth,
				x509.ExtKeyUsageClientAuth}) {
				t.Errorf("extended key usage %v, want client and server authentication", ext)
			}
			if cert.SerialNumber.Sign() <= 0 || cert.SerialNumber.BitLen() > 128 {
				t.Errorf("serial %v, want a positive number below 2^128", cert.SerialNumber)
			}
			if life := cert.NotAfter.Sub(cert.NotBefore); life != 262980*time.Hour {
				t.Errorf("validity %v, want 262980h", life)
			}
			// Certificate times have whole seconds.
			earliest := launched.Add(-31 * time.Second)
			if cert.NotBefore.Before(earliest) || cert.NotBefore.After(time.Now().Add(-29*time.Second)) {
				t.Errorf("valid from %v, want 30 s before the start (%v)", cert.NotBefore, launched)
			}
			// The server presents that certificate, and only over TLS 1.2 or later.
			raw, err := net.Dial("unix", hs.address)
			if err != nil {
				t.Fatal(err)
			}
			conn := tls.Client(raw, hostTLS(t, hs, host.cert))
			defer conn.Close()
			if err := conn.Handshake(); err != nil {
				t.Fatalf("TLS handshake: %v", err)
			}
			if peer := conn.ConnectionState().PeerCertificates; len(peer) == 0 ||
				!peer[0].Equal(cert) {
				t.Errorf("the server presents another certificate than the handshake line's")
			}
			old := hostTLS(t, hs, host.cert)
			old.MinVersion, old.MaxVersion = tls.VersionTLS10, tls.VersionTLS11
			raw, err = net.Dial("unix", hs.address)
			if err != nil {
				t.Fatal(err)
			}
			oldConn := tls.Client(raw, old)
			defer oldConn.Close()
			if err := oldConn.Handshake(); err == nil {
				t.Errorf("TLS 1.1 accepted, want 1.2 at least")
			}
		})
	}
}

// pluginServices are the services a plugin serves besides reflection itself.
var pluginServices = []string{
	"grpc.health.v1.Health", "plugin.GRPCBroker", "plugin.GRPCController", "plugin.GRPCStdio",
	"proto.plugin",
}

// The health service reports the server and "plugin" SERVING; reflection lists every service
// and describes the plugin's own messages as the host expects them on the wire.
func TestHealthAndReflection(t *testing.T) {
	host := newClientIdentity(t)
	for _, tc := range []struct {
		name string
		mTLS bool
	}{
		{"plain", false},
		{"mTLS", true},
	} {
		t.Run(tc.name, func(t *testing.T) {
			home := newHome(t)
			home.writeConfig(t, configOptions{})
			var clientCert *string
			if tc.mTLS {
				clientCert = &host.pem
			}
			p := launch(t, home, launchOptions{env: map[string]*string{"PLUGIN_CLIENT_CERT": clientCert}})
			var tlsConfig *tls.Config
			if tc.mTLS {
				tlsConfig = hostTLS(t, p.hs, host.cert)
			}
			conn := dial(t, p.hs.address, tlsConfig)

			health := healthpb.NewHealthClient(conn)
			for _, service := range []string{"", "plugin"} {
				r, err := health.Check(callContext(t), &healthpb.HealthCheckRequest{Service: service})
				if err != nil || r.Status != healthpb.HealthCheckResponse_SERVING {
					t.Errorf("health of %q: %v %v, want SERVING", service, r, err)
				}
			}
			_, err := health.Check(callContext(t), &healthpb.HealthCheckRequest{Service: "other"})
			if status.Code(err) != codes.NotFound {
				t.Errorf("health of an unknown service: %v, want NotFound", err)
			}

			stream, err := reflectionpb.NewServerReflectionClient(conn).ServerReflectionInfo(callContext(t))
			if err != nil {
				t.Fatal(err)
			}
			ask := func(req *reflectionpb.ServerReflectionRequest) *reflectionpb.ServerReflectionResponse {
				t.Helper()
				if err := stream.Send(req); err != nil {
					t.Fatal(err)
				}
				r, err := stream.Recv()
				if err != nil {
					t.Fatal(err)
				}
				return r
			}
			list := ask(&reflectionpb.ServerReflectionRequest{
				MessageRequest: &reflectionpb.ServerReflectionRequest_ListServices{ListServices: "*"}})
			var names []string
			for _, s := range list.GetListServicesResponse().GetService() {
				if s.Name != "grpc.reflection.v1alpha.ServerReflection" {
					names = append(names, s.Name)
				}
			}
			sort.Strings(names)
			if !reflect.DeepEqual(names, pluginServices) {
				t.Errorf("services %v, want %v and reflection", names, pluginServices)
			}

			files := map[string]*descpb.FileDescriptorProto{}
			for _, symbol := range []string{"proto.plugin", "plugin.GRPCController", "plugin.GRPCStdio",
				"plugin.GRPCBroker"} {
				r := ask(&reflectionpb.ServerReflectionRequest{
					MessageRequest: &reflectionpb.ServerReflectionRequest_FileContainingSymbol{
						FileContainingSymbol: symbol}})
				for _, raw := range r.GetFileDescriptorResponse().GetFileDescriptorProto() {
					var fd descpb.FileDescriptorProto
					if err := proto.Unmarshal(raw, &fd); err != nil {
						t.Fatalf("descriptor of %s: %v", symbol, err)
					}
					files[fd.GetName()] = &fd
				}
			}
			if got, want := wireShapes(files), expectedWireShapes; !reflect.DeepEqual(got, want) {
				t.Errorf("services and messages on the wire:\n%s\nwant:\n%s", strings.Join(got, "\n"),
					strings.Join(want, "\n"))
			}
		})
	}
}

// expectedWireShapes is every method and message field of the plugin's services, one line each,
// as wireShapes writes them.
var expectedWireShapes = []string{
	"method /plugin.GRPCBroker/StartStream stream .plugin.ConnInfo -> stream .plugin.ConnInfo",
	"method /plugin.GRPCController/Shutdown .plugin.Empty -> .plugin.Empty",
	"method /plugin.GRPCStdio/StreamStdio .google.protobuf.Empty -> stream .plugin.StdioData",
	"method /proto.plugin/Start .proto.Empty -> .proto.StartResponse",
	"method /proto.plugin/Status .proto.Empty -> .proto.StatusResponse",
	"method /proto.plugin/Stop .proto.Empty -> .proto.StopResponse",
	"enum plugin.StdioData.Channel INVALID=0 STDOUT=1 STDERR=2",
	"message google.protobuf.Empty",
	"message plugin.ConnInfo 1 service_id TYPE_UINT32 LABEL_OPTIONAL",
	"message plugin.ConnInfo 2 network TYPE_STRING LABEL_OPTIONAL",
	"message plugin.ConnInfo 3 address TYPE_STRING LABEL_OPTIONAL",
	"message plugin.Empty",
	"message plugin.StdioData 1 channel TYPE_ENUM LABEL_OPTIONAL .plugin.StdioData.Channel",
	"message plugin.StdioData 2 data TYPE_BYTES LABEL_OPTIONAL",
	"message proto.Empty",
	"message proto.StartResponse 1 success TYPE_BOOL LABEL_OPTIONAL",
	"message proto.StatusResponse 1 name TYPE_STRING LABEL_OPTIONAL",
	"message proto.StatusResponse 2 version TYPE_STRING LABEL_OPTIONAL",
	"message proto.StatusResponse 3 status TYPE_STRING LABEL_OPTIONAL",
	"message proto.StatusResponse 4 messages TYPE_STRING LABEL_REPEATED",
	"message proto.StopResponse 1 success TYPE_BOOL LABEL_OPTIONAL",
}

// wireShapes writes what of the descriptors decides the wire format: methods with their
// streaming, message fields with number, type and label, enum values; methods first, then the
// types (enums, then messages) in order of name.
func wireShapes(files map[string]*descpb.FileDescriptorProto) []string {
	var methods, types []string
	for _, fd := range files {
		pkg := fd.GetPackage()
		for _, s := range fd.GetService() {
			for _, m := range s.GetMethod() {
				in, out := m.GetInputType(), m.GetOutputType()
				if m.GetClientStreaming() {
					in = "stream " + in
				}
				if m.GetServerStreaming() {
					out = "stream " + out
				}
				methods = append(methods, "method /"+pkg+"."+s.GetName()+"/"+m.GetName()+" "+in+" -> "+out)
			}
		}
		var walk func(prefix string, msgs []*descpb.DescriptorProto)
		walk = func(prefix string, msgs []*descpb.DescriptorProto) {
			for _, m := range msgs {
				name := prefix + "." + m.GetName()
				if len(m.GetField()) == 0 {
					types = append(types, "message "+name)
				}
				for _, f := range m.GetField() {
					line := "message " + name + " " + strconv.Itoa(int(f.GetNumber())) + " " + f.GetName() + " " +
						f.GetType().String() + " " + f.GetLabel().String()
					if f.GetTypeName() != "" {
						line += " " + f.GetTypeName()
					}
					types = append(types, line)
				}
				for _, e := range m.GetEnumType() {
					line := "enum " + name + "." + e.GetName()
					for _, v := range e.GetValue() {
						line += " " + v.GetName() + "=" + strconv.Itoa(int(v.GetNumber()))
					}
					types = append(types, line)
				}
				walk(name, m.GetNestedType())
			}
		}
		walk(pkg, fd.GetMessageType())
	}
	sort.Strings(methods)
	sort.Strings(types)
	return append(methods, types...)
}

// Under mutual TLS only a host with a certificate the plugin was given gets an answer.
func TestMutualTLSRefusesUnknownHosts(t *testing.T) {
	host, stranger := newClientIdentity(t), newClientIdentity(t)
	home := newHome(t)
	home.writeConfig(t, configOptions{})
	p := launch(t, home, launchOptions{env: map[string]*string{"PLUGIN_CLIENT_CERT": &host.pem}})
	for _, tc := range []struct {
		name   string
		tls    *tls.Config
		served bool
	}{
		{"plain text", nil, false},
		{"no client certificate", hostTLS(t, p.hs), false},
		{"a certificate the plugin was not given", hostTLS(t, p.hs, stranger.cert), false},
		{"the host's certificate", hostTLS(t, p.hs, host.cert), true},
	} {
		t.Run(tc.name, func(t *testing.T) {
			conn := dial(t, p.hs.address, tc.tls)
			_, err := agentproto.NewPluginClient(conn).Status(callContext(t), &agentproto.Empty{})
			if tc.served && err != nil {
				t.Errorf("status: %v, want an answer", err)
			}
			if !tc.served && status.Code(err) != codes.Unavailable {
				t.Errorf("status: %v, want the connection refused (Unavailable)", err)
			}
		})
	}
}

// shutdown calls the controller's Shutdown.
func shutdown(t *testing.T, conn *grpc.ClientConn) error {
	return conn.Invoke(callContext(t), "/plugin.GRPCController/Shutdown", &empty.Empty{}, &empty.Empty{})
}

// Shutdown ends the serving and removes the socket; the agent keeps running until SIGTERM, which
// stops it once, whatever the host did before.
func TestShutdown(t *testing.T) {
	for _, tc := range []struct {
		name string
		// What the host does before its Shutdown.
		startStop bool
		// Two Shutdowns at once instead of one.
		concurrent bool
	}{
		{"not started", false, false},
		{"started and stopped by the host", true, false},
		{"two Shutdowns at once", false, true},
	} {
		t.Run(tc.name, func(t *testing.T) {
			home := newHome(t)
			home.writeConfig(t, configOptions{})
			p := launch(t, home, launchOptions{})
			conn := dial(t, p.hs.address, nil)
			agent := agentproto.NewPluginClient(conn)
			if tc.startStop {
				if r, err := agent.Start(callContext(t), &agentproto.Empty{}); err != nil || !r.Success {
					t.Fatalf("start: %v %v", r, err)
				}
				if r, err := agent.Stop(callContext(t), &agentproto.Empty{}); err != nil || !r.Success {
					t.Fatalf("stop: %v %v", r, err)
				}
			}

			// An open call, which the Shutdown must end.
			stdio, err := stdioproto.NewGRPCStdioClient(conn).StreamStdio(callContext(t), &empty.Empty{})
			if err != nil {
				t.Fatalf("stdio stream: %v", err)
			}

			if !tc.concurrent {
				if err := shutdown(t, conn); err != nil {
					t.Fatalf("shutdown: %v", err)
				}
			} else {
				// The loser's call may be cut off with the server; neither may hang or fail
				// otherwise.
				var wg sync.WaitGroup
				errs := make([]error, 2)
				for i := range errs {
					wg.Add(1)
					go func(i int) { defer wg.Done(); errs[i] = shutdown(t, conn) }(i)
				}
				wg.Wait()
				for _, err := range errs {
					if err != nil && status.Code(err) != codes.Unavailable {
						t.Errorf("shutdown: %v, want an answer or the connection cut", err)
					}
				}
			}
			if !waitFor(10*time.Second, func() bool {
				_, err := os.Stat(p.hs.address)
				return os.IsNotExist(err)
			}) {
				t.Errorf("the socket file is still there after Shutdown")
			}
			for {
				if _, err := stdio.Recv(); err != nil {
					if err != io.EOF && status.Code(err) != codes.Unavailable {
						t.Errorf("stdio stream after Shutdown: %v, want its end or the connection cut", err)
					}
					break
				}
			}
			// Later calls on the old connection, a second Shutdown among them, and new
			// connections are refused at once.
			if _, err := agent.Status(callContext(t), &agentproto.Empty{}); status.Code(err) != codes.Unavailable {
				t.Errorf("status after Shutdown: %v, want Unavailable", err)
			}
			if err := shutdown(t, conn); status.Code(err) != codes.Unavailable {
				t.Errorf("second Shutdown: %v, want Unavailable", err)
			}
			fresh := dial(t, p.hs.address, nil)
			if _, err := agentproto.NewPluginClient(fresh).Status(callContext(t), &agentproto.Empty{}); status.Code(err) != codes.Unavailable {
				t.Errorf("status on a new connection: %v, want Unavailable", err)
			}
			if code, ended := p.exited(0); ended {
				t.Fatalf("the plugin ended (status %d) with its serving, want it running", code)
			}

			if code := p.terminate(t); code != 0 {
				t.Errorf("exit status after SIGTERM %d, want 0", code)
			}
			log := home.log()
			if n := strings.Count(log, "stopping tolvex plugin"); n != 1 {
				t.Errorf("the agent stopped %d times, want once", n)
			}
			if !strings.Contains(log, "service exiting.") {
				t.Errorf("no orderly exit in the log")
			}
		})
	}
}
